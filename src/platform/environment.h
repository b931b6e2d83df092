// Environment variables: the current process's, and blocks built for a child process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::platform {

// What reading one variable of the current process found.
struct Variable {
    enum class State { Unset, NotUnicode, Text };
    State state = State::Unset;
    // The value as UTF-8 when `state` is `Text`; empty otherwise.
    std::string text;
};

// Reads the variable `name` of the current process.
// POSIX: the value's bytes; `NotUnicode` when they are not well-formed UTF-8.
// Windows: GetEnvironmentVariableW; `NotUnicode` when the UTF-16 value holds an unpaired
// surrogate. Names compare as the platform compares them (Windows: without regard to case).
Variable read_variable(std::string_view name);

// Sets or replaces a variable of the current process (`value` is UTF-8). Not safe while another
// thread reads the environment; meant for start-up and tests.
// Windows: SetEnvironmentVariableW.
Result<void> set_variable(std::string_view name, std::string_view value);

// Removes a variable of the current process; removing an absent one succeeds.
Result<void> remove_variable(std::string_view name);

struct EnvironmentEntry {
    std::string name;
    std::string value;

    bool operator==(const EnvironmentEntry&) const = default;
};

// A whole environment for a child process: what the child gets instead of inheriting.
//
// Names and values are bytes as the platform keeps them. On POSIX they are the raw bytes of the
// environment (not necessarily UTF-8), so an inherited value reaches the child unchanged. The
// Windows form holds them as WTF-8 (UTF-8 that also carries unpaired surrogates), so that an
// inherited UTF-16 value survives the round trip; it keeps the hidden "=C:"-style entries (names
// that begin with "=") and writes the block sorted by name without regard to case, as
// CreateProcessW expects (the sorting happens when the process is created).
class EnvironmentBlock {
public:
    EnvironmentBlock() = default;

    // The current process's environment, in the order the system gives it.
    static EnvironmentBlock current();

    // Sets `name` to `value`, replacing an entry of the same name in its place, or appending.
    void set(std::string_view name, std::string_view value);
    // Removes every entry named `name`.
    void remove(std::string_view name);
    // The value of `name`, or nullptr.
    const std::string* find(std::string_view name) const;

    const std::vector<EnvironmentEntry>& entries() const { return m_entries; }

private:
    std::vector<EnvironmentEntry> m_entries;
};

// True when the platform treats `a` and `b` as the same variable name.
// POSIX: byte for byte. Windows: without regard to case (CompareStringOrdinal, ignoring case).
bool same_variable_name(std::string_view a, std::string_view b);

}  // namespace kelvo::platform
