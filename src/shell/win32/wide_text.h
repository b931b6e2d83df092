// UTF-8 and the UTF-16 text of Windows' wide-character calls, for the Windows sources of the shell.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::shell::win32 {

// UTF-16 from UTF-8; ill-formed input becomes U+FFFD.
std::wstring wide_from_utf8(std::string_view text);

// UTF-8 from UTF-16; an unpaired surrogate becomes U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

// The system's text for a Win32 error code, with the code: "Access is denied. (os error 5)".
std::string error_text(unsigned long code);

}  // namespace kelvo::shell::win32
