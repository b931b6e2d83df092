/*
 * Converts between UTF-8 and UTF-16 through the system's two-pass conversions, and turns Win32
 * error codes into readable text.
 */
#include <windows.h>

#include "shell/win32/wide_text.h"

namespace kelvo::shell::win32 {

std::wstring wide_from_utf8(std::string_view text) {
    // Empty input returns at once, so the conversions never get a zero length.
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    // The first call, with no buffer, only measures the UTF-16 length; the second fills a string
    // of exactly that size.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::string error_text(unsigned long code) {
    wchar_t* message = nullptr;
    // The system allocates the message itself, so it is freed with LocalFree below.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text;
    if (length != 0 && message != nullptr) {
        text = utf8_from_wide(std::wstring_view(message, length));
        // The system's text ends in CR LF, so "Access is denied.\r\n" becomes "Access is denied.
        // (os error 5)".
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
    }
    if (message != nullptr) {
        LocalFree(message);
    }
    // With no system text, code 1234 gives "error (os error 1234)".
    if (text.empty()) {
        text = "error";
    }
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace kelvo::shell::win32
