/*
 * Converts a UTF-8 domain name to its ASCII form with Windows' IdnToAscii, or gives nothing when
 * the name is empty or refused.
 */
#include <windows.h>

#include "platform/system_idna.h"
#include "platform/win32/text_win32.h"

namespace kelvo::platform {

std::optional<std::string> system_idn_to_ascii(std::string_view domain) {
    const std::wstring wide = win32::wide_from_utf8(domain);
    if (wide.empty()) {
        return std::nullopt;
    }
    const int size = static_cast<int>(wide.size());
    // Sized in two calls: this one, without a buffer, returns the length needed.
    const int length = IdnToAscii(0, wide.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::nullopt;
    }
    std::wstring ascii(static_cast<std::size_t>(length), L'\0');
    if (IdnToAscii(0, wide.data(), size, ascii.data(), length) != length) {
        return std::nullopt;
    }
    return win32::utf8_from_wide(ascii);
}

}  // namespace kelvo::platform
