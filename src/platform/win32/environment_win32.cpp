#include <windows.h>

#include <algorithm>

#include "platform/environment.h"
#include "platform/win32/text_win32.h"

namespace kelvo::platform {

namespace {

// A name the system cannot hold: empty, with a NUL, or with "=" after its first character (the
// hidden per-drive entries such as "=C:" begin with one).
bool is_unusable_name(std::wstring_view name) {
    return name.empty() || name.find(L'\0') != std::wstring_view::npos ||
           name.find(L'=', 1) != std::wstring_view::npos;
}

}  // namespace

Variable read_variable(std::string_view name) {
    const std::wstring wide_name = win32::wide_from_utf8(name);
    if (is_unusable_name(wide_name)) {
        return Variable{};
    }
    std::wstring value(256, L'\0');
    for (;;) {
        // The call returns 0 both for an empty value and for a missing variable; only the
        // thread's last error tells them apart.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return Variable{};
            }
            return Variable{Variable::State::Text, {}};
        }
        if (length < value.size()) {
            value.resize(length);
            break;
        }
        value.resize(length);  // too small: `length` counts the terminating NUL
    }
    if (win32::has_unpaired_surrogate(value)) {
        return Variable{Variable::State::NotUnicode, {}};
    }
    return Variable{Variable::State::Text, win32::utf8_from_wide(value)};
}

Result<void> set_variable(std::string_view name, std::string_view value) {
    const std::wstring wide_name = win32::wide_from_utf8(name);
    const std::wstring wide_value = win32::wide_from_utf8(value);
    if (is_unusable_name(wide_name) || wide_value.find(L'\0') != std::wstring::npos) {
        return fail("not a usable environment variable: \"" + std::string(name) + "\"");
    }
    if (!SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str())) {
        return fail(win32::system_error_text(GetLastError()));
    }
    return {};
}

Result<void> remove_variable(std::string_view name) {
    const std::wstring wide_name = win32::wide_from_utf8(name);
    if (is_unusable_name(wide_name)) {
        return fail("not a usable environment variable: \"" + std::string(name) + "\"");
    }
    // Removing a variable that is not there fails with ERROR_ENVVAR_NOT_FOUND, which is no failure
    // for the caller.
    if (!SetEnvironmentVariableW(wide_name.c_str(), nullptr) &&
        GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
        return fail(win32::system_error_text(GetLastError()));
    }
    return {};
}

EnvironmentBlock EnvironmentBlock::current() {
    EnvironmentBlock block;
    wchar_t* strings = GetEnvironmentStringsW();
    if (strings == nullptr) {
        return block;
    }
    for (const wchar_t* entry = strings; *entry != L'\0';) {
        std::wstring_view text(entry);
        entry += text.size() + 1;
        // The hidden per-drive entries ("=C:=C:\work") begin with "="; the separator is the first
        // "=" after the name's first character.
        const std::size_t equals = text.find(L'=', 1);
        if (equals == std::wstring_view::npos) {
            continue;
        }
        block.m_entries.push_back(EnvironmentEntry{win32::wtf8_from_wide(text.substr(0, equals)),
                                                   win32::wtf8_from_wide(text.substr(equals + 1))});
    }
    FreeEnvironmentStringsW(strings);
    return block;
}

bool same_variable_name(std::string_view a, std::string_view b) {
    const std::wstring wide_a = win32::wide_from_wtf8(a);
    const std::wstring wide_b = win32::wide_from_wtf8(b);
    return CompareStringOrdinal(wide_a.data(), static_cast<int>(wide_a.size()), wide_b.data(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace kelvo::platform
