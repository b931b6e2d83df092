/*
 * Keeps a child's environment as an ordered list of name and value entries, where names match
 * through same_variable_name, so the platform decides whether case counts. set replaces the first
 * match in place and drops any later ones, while remove and find scan the whole list.
 */
#include "platform/environment.h"

#include <algorithm>

namespace kelvo::platform {

void EnvironmentBlock::set(std::string_view name, std::string_view value) {
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const EnvironmentEntry& e) {
        return same_variable_name(e.name, name);
    });
    // With no match, the new entry goes at the end, after everything read from the system.
    if (it == m_entries.end()) {
        m_entries.push_back(EnvironmentEntry{std::string(name), std::string(value)});
        return;
    }
    it->value = std::string(value);
    // A block read from the system never names a variable twice, but one built by hand may.
    m_entries.erase(
        std::remove_if(std::next(it), m_entries.end(),
                       [&](const EnvironmentEntry& e) { return same_variable_name(e.name, name); }),
        m_entries.end());
}

void EnvironmentBlock::remove(std::string_view name) {
    std::erase_if(m_entries,
                  [&](const EnvironmentEntry& e) { return same_variable_name(e.name, name); });
}

// The first matching entry wins. The pointer refers into the list, so it stays valid only until
// the block is next changed.
const std::string* EnvironmentBlock::find(std::string_view name) const {
    for (const auto& e : m_entries) {
        if (same_variable_name(e.name, name)) {
            return &e.value;
        }
    }
    return nullptr;
}

}  // namespace kelvo::platform
