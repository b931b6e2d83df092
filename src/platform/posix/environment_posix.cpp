/*
 * Reads, sets and removes the process's variables through getenv, setenv and unsetenv, and copies
 * the whole environ list into an EnvironmentBlock. Names and values stay raw bytes, and names
 * compare byte for byte.
 */
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "platform/environment.h"
#include "platform/posix/system_error_posix.h"

extern char** environ;

namespace kelvo::platform {

namespace {

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

}  // namespace

Variable read_variable(std::string_view name) {
    // A NUL would cut the C string and find a different variable, so such a name, or an empty one,
    // reads as unset without asking the system.
    if (name.empty() || has_nul(name)) {
        return Variable{};
    }
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return Variable{};
    }
    std::string_view bytes(value);
    // The variable is set but its bytes are not UTF-8, so only the state reports it.
    if (!utf8::is_valid(bytes)) {
        return Variable{Variable::State::NotUnicode, {}};
    }
    return Variable{Variable::State::Text, std::string(bytes)};
}

Result<void> set_variable(std::string_view name, std::string_view value) {
    // A NUL would silently shorten the name or the value, so it is refused.
    if (has_nul(name) || has_nul(value)) {
        return fail("an environment variable cannot hold a NUL character");
    }
    if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
        return fail(posix::system_error_text(errno));
    }
    return {};
}

Result<void> remove_variable(std::string_view name) {
    if (has_nul(name)) {
        return fail("an environment variable cannot hold a NUL character");
    }
    if (unsetenv(std::string(name).c_str()) != 0) {
        return fail(posix::system_error_text(errno));
    }
    return {};
}

EnvironmentBlock EnvironmentBlock::current() {
    EnvironmentBlock block;
    // A null environ yields an empty block.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // A name may itself begin with "="; the separator is the first "=" after it.
        std::size_t equals = text.find('=', 1);
        if (equals == std::string_view::npos) {
            continue;  // not a variable: getenv could not find it either
        }
        // For "PATH=/bin" the separator is at 4, giving name "PATH" and value "/bin", while "A="
        // gives an empty value.
        block.m_entries.push_back(EnvironmentEntry{std::string(text.substr(0, equals)),
                                                   std::string(text.substr(equals + 1))});
    }
    return block;
}

bool same_variable_name(std::string_view a, std::string_view b) {
    return a == b;
}

}  // namespace kelvo::platform
