// Text conversions and error texts shared by the Win32 sources of this folder.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace kelvo::platform::win32 {

// UTF-8 to UTF-16; each invalid sequence becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// UTF-16 to UTF-8; each unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// WTF-8: UTF-8 that also encodes unpaired surrogates (as their three-byte forms), so that any
// UTF-16 text, well-formed or not, survives a round trip through it. Bytes that are not WTF-8
// become U+FFFD.
std::string wtf8_from_wide(std::wstring_view text);
std::wstring wide_from_wtf8(std::string_view text);

// True when `text` holds a surrogate that is not part of a pair.
bool has_unpaired_surrogate(std::wstring_view text);

// The system's own wording for an error code, from the system's messages or from those of
// `module` (a DLL with a message table of its own, such as winhttp.dll); empty when there is none.
std::string system_message(DWORD code, HMODULE module = nullptr);

// "The system cannot find the file specified. (os error 2)": the system's own wording for a
// GetLastError or WSAGetLastError code and the number behind it.
std::string system_error_text(DWORD code);

}  // namespace kelvo::platform::win32
