/*
 * Converts text between UTF-16 and UTF-8 or WTF-8, and turns Windows error codes into readable
 * text. The strict pair hands the work to the system's converters in two calls, one to measure and
 * one to fill. The WTF-8 pair encode and decode by hand so that unpaired surrogates survive, and
 * they share the surrogate tests and the two append helpers. `system_error_text` builds on
 * `system_message`, which in turn uses `utf8_from_wide`.
 */
#include "platform/win32/text_win32.h"

#include <cstdint>

namespace kelvo::platform::win32 {

namespace {

bool is_high_surrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Byte count follows the value: U+00E9 is below 0x800, so it becomes 0xC3 0xA9. A lone surrogate
// such as 0xD800 takes the three-byte branch and comes out as ED A0 80, the WTF-8 form.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Values above U+FFFF are split into a pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D then
// 0xDE00.
void append_utf16(std::wstring& out, char32_t c) {
    if (c < 0x10000) {
        out += static_cast<wchar_t>(c);
    } else {
        c -= 0x10000;
        out += static_cast<wchar_t>(0xD800 | (c >> 10));
        out += static_cast<wchar_t>(0xDC00 | (c & 0x3FF));
    }
}

}  // namespace

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    // Texts beyond 2 GiB do not occur here; the conversion calls take an int length.
    const int size = static_cast<int>(text.size());
    // The first call passes no buffer and returns the number of UTF-16 units needed. If it fails
    // it returns 0, so the string below stays empty.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), length);
    return out;
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), length, nullptr, nullptr);
    return out;
}

std::string wtf8_from_wide(std::wstring_view text) {
    std::string out;
    // Each UTF-16 unit yields at least one byte, so the input length is a lower bound for the
    // output.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned unit = static_cast<std::uint16_t>(text[i]);
        if (is_high_surrogate(unit) && i + 1 < text.size() &&
            is_low_surrogate(static_cast<std::uint16_t>(text[i + 1]))) {
            // Rebuilds the code point from the pair: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200
            // = 0x1F600.
            const unsigned low = static_cast<std::uint16_t>(text[++i]);
            append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else {
            append_utf8(out, unit);  // an unpaired surrogate keeps its own code point
        }
    }
    return out;
}

std::wstring wide_from_wtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Lead bytes 0x80 to 0xC1 (continuation bytes and the overlong two-byte leads) and 0xF5 to
        // 0xFF get length 0, which is never valid.
        std::size_t length = lead < 0x80                    ? 1
                             : lead >= 0xC2 && lead <= 0xDF ? 2
                             : lead >= 0xE0 && lead <= 0xEF ? 3
                             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                            : 0;
        char32_t c = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
        // Starting at 1 means even a rejected lead byte advances the loop by one, so it always
        // makes progress.
        std::size_t taken = 1;
        // Gathers continuation bytes only while they have the form 10xxxxxx; a stray lead byte or
        // the end of the text stops it early.
        while (length > 1 && taken < length && i + taken < text.size() &&
               (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
            c = (c << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
            ++taken;
        }
        const bool complete = length != 0 && taken == length;
        // Overlong forms and values beyond U+10FFFF are not WTF-8; surrogates are.
        const bool valid = complete && !(length == 3 && c < 0x800) &&
                           !(length == 4 && (c < 0x10000 || c > 0x10FFFF));
        if (valid) {
            append_utf16(out, c);
            i += taken;
        } else {
            out += L'\xFFFD';
            i += taken;  // the maximal part of a broken sequence counts as one error
        }
    }
    return out;
}

bool has_unpaired_surrogate(std::wstring_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned unit = static_cast<std::uint16_t>(text[i]);
        if (is_high_surrogate(unit) && i + 1 < text.size() &&
            is_low_surrogate(static_cast<std::uint16_t>(text[i + 1]))) {
            // Skips the low half of a pair just accepted, so it is not seen again as a lone
            // surrogate.
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            return true;
        }
    }
    return false;
}

std::string system_message(DWORD code, HMODULE module) {
    wchar_t* buffer = nullptr;
    const DWORD source =
        module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
    // The allocate flag makes FormatMessageW allocate the text itself and store its address in
    // `buffer`, hence the cast of `&buffer` and the LocalFree below. The ignore-inserts flag
    // leaves %1-style placeholders as they are, since no arguments are passed.
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | source | FORMAT_MESSAGE_IGNORE_INSERTS,
                       module, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text;
    if (length != 0 && buffer != nullptr) {
        text = utf8_from_wide(std::wstring_view(buffer, length));
        // System messages end in a line break and sometimes a space; trimming them lets the text
        // be followed by the code.
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
    }
    // Freed whenever the call allocated, even if no text came of it.
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    return text;
}

std::string system_error_text(DWORD code) {
    std::string text = system_message(code);
    if (text.empty()) {
        text = "unknown system error";
    }
    // An empty message still gets the code, e.g. "unknown system error (os error 1234)".
    return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace kelvo::platform::win32
