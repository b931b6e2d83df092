#include <windows.h>

#include <string>

#include "platform/exe_path.h"
#include "platform/win32/text_win32.h"

namespace kelvo::platform {

Result<std::filesystem::path> executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = static_cast<DWORD>(path.size());
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), size);
        if (length == 0) {
            return fail(win32::system_error_text(GetLastError()));
        }
        if (length < size) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        // The path was cut to fit: grow the buffer, up to the longest path the system has.
        if (size >= 32768) {
            return fail(win32::system_error_text(ERROR_INSUFFICIENT_BUFFER));
        }
        path.resize(size * 2);
    }
}

}  // namespace kelvo::platform
