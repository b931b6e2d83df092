#include <windows.h>

#include "platform/win32/text_win32.h"
#include "shell/scheme_registration.h"

namespace kelvo::shell {
namespace {

class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (m_key != nullptr) {
            RegCloseKey(m_key);
        }
    }
    HKEY* out() { return &m_key; }
    HKEY get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

Result<void> set_text(HKEY key, const wchar_t* name, const std::wstring& value) {
    const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
    const LSTATUS status =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes);
    if (status != ERROR_SUCCESS) {
        return fail("cannot write the registry: " + platform::win32::system_error_text(status));
    }
    return {};
}

// Creates (or opens) `path` under HKEY_CURRENT_USER and sets its default value to `value`.
Result<void> set_key(const std::wstring& path, const std::wstring& value) {
    Key key;
    const LSTATUS status =
        RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) {
        return fail("cannot write the registry: " + platform::win32::system_error_text(status));
    }
    return set_text(key.get(), nullptr, value);
}

}  // namespace

// Each scheme gets HKEY_CURRENT_USER\Software\Classes\<scheme>, which the system merges into
// HKEY_CLASSES_ROOT for this user only: "URL:<name>" with the empty "URL Protocol" value that
// marks a URL scheme, the program's icon, and the open command with the program and the link as
// two quoted arguments. The key is replaced with all it holds.
Result<void> register_scheme_handler(const SchemeHandler& handler) {
    for (const auto& scheme : handler.schemes) {
        if (!is_registrable_scheme(scheme)) {
            return fail("not a URL scheme that can be registered: \"" + scheme + "\"");
        }
    }
    const std::wstring program = handler.executable.wstring();
    // Windows paths cannot hold '"'; one would break the quoting of the command. The shell
    // expands "%" in the command ("%1" is the link, "%*", "%L", environment variables).
    if (program.empty() || program.find_first_of(L"\"%") != std::wstring::npos) {
        return fail("the program path cannot be written into an open command: " +
                    platform::win32::utf8_from_wide(program));
    }
    const std::wstring quoted = L"\"" + program + L"\"";
    for (const auto& scheme : handler.schemes) {
        const std::wstring root = L"Software\\Classes\\" + platform::win32::wide_from_utf8(scheme);
        // Written whole: whatever another program left under the key (another verb, a
        // DelegateExecute or ddeexec of the open verb) would take the link elsewhere.
        const LSTATUS removed = RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str());
        if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND) {
            return fail("cannot replace the registration of \"" + scheme +
                        "\": " + platform::win32::system_error_text(removed));
        }
        auto done = set_key(root, L"URL:" + platform::win32::wide_from_utf8(handler.display_name));
        if (done) {
            Key key;
            const LSTATUS status =
                RegOpenKeyExW(HKEY_CURRENT_USER, root.c_str(), 0, KEY_SET_VALUE, key.out());
            done = status == ERROR_SUCCESS
                       ? set_text(key.get(), L"URL Protocol", L"")
                       : Result<void>(fail("cannot write the registry: " +
                                           platform::win32::system_error_text(status)));
        }
        if (done) {
            done = set_key(root + L"\\DefaultIcon", quoted + L",0");
        }
        if (done) {
            done = set_key(root + L"\\shell\\open\\command", quoted + L" \"%1\"");
        }
        if (!done) {
            return done;
        }
    }
    return {};
}

}  // namespace kelvo::shell
