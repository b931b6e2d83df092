#include <windows.h>

#include <shellapi.h>

#include "platform/win32/text_win32.h"
#include "shell/system_opener.h"

namespace kelvo::shell::detail {

Result<void> open_with_default_opener(std::string_view url) {
    const std::wstring wide = platform::win32::wide_from_utf8(url);
    // The URL is the "file" to open, with no parameters: the shell looks up its scheme's handler.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        return fail("the system could not open the URL: " +
                    platform::win32::system_error_text(GetLastError()));
    }
    return {};
}

}  // namespace kelvo::shell::detail
