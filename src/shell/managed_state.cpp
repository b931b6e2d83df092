#include "shell/managed_state.h"

#include <utility>

namespace kelvo::shell {

bool ManagedState::put_erased(std::type_index type, std::shared_ptr<void> value) {
    if (!value) {
        return false;
    }
    // try_emplace leaves a refused `value` untouched, so it is released after the lock, when the
    // parameter goes away: its destructor may use the managed state itself.
    std::lock_guard lock(m_mutex);
    return m_values.try_emplace(type, std::move(value)).second;
}

std::shared_ptr<void> ManagedState::find_erased(std::type_index type) const {
    std::lock_guard lock(m_mutex);
    auto it = m_values.find(type);
    return it == m_values.end() ? nullptr : it->second;
}

void ManagedState::clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> values;
    {
        std::lock_guard lock(m_mutex);
        values.swap(m_values);
    }
    // The values' destructors run without the lock, so they may look up state themselves.
}

}  // namespace kelvo::shell
