/*
 * Tests the Windows path of scheme registration, which writes a URL class under
 * HKEY_CURRENT_USER\Software\Classes\<scheme>. The fixture makes a random scheme name for each
 * test and deletes its whole key tree afterwards, and value() reads back single text values under
 * that key. The tests check the values a registration writes, that values another program left
 * there are removed, and that handlers with bad paths or schemes are refused before any key
 * exists.
 */
#include <windows.h>

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/random.h"
#include "platform/win32/text_win32.h"
#include "shell/scheme_registration.h"

namespace kelvo::shell {
namespace {

// Registers a scheme of the test's own under HKEY_CURRENT_USER and removes it afterwards, so that
// no registration of the product's scheme is ever touched.
class SchemeRegistrationKeys : public ::testing::Test {
protected:
    void SetUp() override {
        // Six random bytes give twelve lower-case hex digits, so the name passes the scheme check
        // and two tests never share a key.
        std::array<std::uint8_t, 6> bytes{};
        ASSERT_TRUE(platform::fill_random(bytes));
        m_scheme = "kelvo-test-";
        for (std::uint8_t b : bytes) {
            m_scheme += "0123456789abcdef"[b >> 4];
            m_scheme += "0123456789abcdef"[b & 15];
        }
        m_root = L"Software\\Classes\\" + platform::win32::wide_from_utf8(m_scheme);
    }
    // RegDeleteTreeW removes the key with all its subkeys; its result is ignored, so a test that
    // never created the key still tears down.
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, m_root.c_str()); }

    // The text value `name` (nullptr: the default value) of `subkey` under the scheme's key.
    std::optional<std::wstring> value(const std::wstring& subkey, const wchar_t* name) const {
        // An empty subkey means the scheme's key itself.
        const std::wstring path = subkey.empty() ? m_root : m_root + L"\\" + subkey;
        wchar_t buffer[1024];
        // RegGetValueW takes the buffer size in bytes, not characters.
        DWORD size = sizeof buffer;
        // RRF_RT_REG_SZ accepts only REG_SZ, so a missing value, a missing key and a value of
        // another type all give nullopt.
        if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buffer,
                         &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return std::wstring(buffer);
    }

    std::string m_scheme;
    std::wstring m_root;
};

TEST_F(SchemeRegistrationKeys, WritesTheUrlClassWithAQuotedOpenCommand) {
    const SchemeHandler handler{
        "io.kelvo.test", "Kelvo", L"C:\\Program Files\\Kelvo\\kelvo.exe", {m_scheme}};
    auto registered = register_scheme_handler(handler);
    ASSERT_TRUE(registered.ok()) << registered.error();
    EXPECT_EQ(value(L"", nullptr), L"URL:Kelvo");
    // "URL Protocol" must exist, with an empty text.
    EXPECT_EQ(value(L"", L"URL Protocol"), L"");
    EXPECT_EQ(value(L"DefaultIcon", nullptr), L"\"C:\\Program Files\\Kelvo\\kelvo.exe\",0");
    EXPECT_EQ(value(L"shell\\open\\command", nullptr),
              L"\"C:\\Program Files\\Kelvo\\kelvo.exe\" \"%1\"");
}

// What another program left under the scheme's key would send links elsewhere: a default verb
// of its own, a DelegateExecute or ddeexec on the open verb. Registering replaces the key whole.
TEST_F(SchemeRegistrationKeys, LeavesNothingOfAnEarlierKeyBehind) {
    // Each row is a subkey, a value name (empty for the default value) and its text.
    const std::wstring foreign[][3] = {
        {L"shell", L"", L"elsewhere"},
        {L"shell\\elsewhere\\command", L"", L"C:\\other.exe \"%1\""},
        {L"shell\\open\\command", L"DelegateExecute", L"{00000000-0000-0000-0000-000000000001}"},
        {L"shell\\open\\ddeexec", L"", L"[open(\"%1\")]"},
        {L"", L"EditFlags", L"2"},
    };
    for (const auto& [subkey, name, text] : foreign) {
        HKEY key = nullptr;
        const std::wstring path = subkey.empty() ? m_root : m_root + L"\\" + subkey;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and includes the terminating null character.
        ASSERT_EQ(RegSetValueExW(key, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    const SchemeHandler handler{"io.kelvo.test", "Kelvo", L"C:\\Kelvo\\kelvo.exe", {m_scheme}};
    auto registered = register_scheme_handler(handler);
    ASSERT_TRUE(registered.ok()) << registered.error();
    // Even DelegateExecute, which sits in shell\open\command, the key that registration writes
    // again, must be gone.
    for (const auto& [subkey, name, text] : foreign) {
        SCOPED_TRACE(platform::win32::utf8_from_wide(subkey + L" " + name));
        EXPECT_FALSE(value(subkey, name.empty() ? nullptr : name.c_str()).has_value());
    }
    EXPECT_EQ(value(L"shell\\open\\command", nullptr), L"\"C:\\Kelvo\\kelvo.exe\" \"%1\"");
    EXPECT_EQ(value(L"", nullptr), L"URL:Kelvo");
}

TEST_F(SchemeRegistrationKeys, RefusesBeforeWritingAnything) {
    // The refused handlers: a quote in the path, a '%' in the path (whether it looks like an
    // environment variable or like %1), and an invalid scheme listed after a valid one.
    for (const SchemeHandler& handler :
         {SchemeHandler{"io.kelvo.test", "Kelvo", L"C:\\a\"b.exe", {m_scheme}},
          SchemeHandler{"io.kelvo.test", "Kelvo", L"C:\\%TEMP%\\kelvo.exe", {m_scheme}},
          SchemeHandler{"io.kelvo.test", "Kelvo", L"C:\\100%1\\kelvo.exe", {m_scheme}},
          SchemeHandler{"io.kelvo.test", "Kelvo", L"C:\\kelvo.exe", {m_scheme, "Not A Scheme"}}}) {
        EXPECT_FALSE(register_scheme_handler(handler).ok());
    }
    // Not even the key of the valid scheme was created.
    EXPECT_FALSE(value(L"", nullptr).has_value());
}

}  // namespace
}  // namespace kelvo::shell
