/*
 * Finds the user's roaming application-data folder through the shell's known-folder lookup and
 * returns it as a path, or a failure with the system's text for the HRESULT.
 */
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include "platform/win32/text_win32.h"
#include "shell/user_folders.h"

namespace kelvo::shell {

Result<std::filesystem::path> user_config_folder() {
    wchar_t* folder = nullptr;
    const HRESULT hr =
        SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(hr) || folder == nullptr) {
        // A buffer that came back is freed even when the lookup failed.
        if (folder != nullptr) {
            CoTaskMemFree(folder);
        }
        return fail("the roaming application-data folder is unknown: " +
                    platform::win32::system_error_text(static_cast<unsigned long>(hr)));
    }
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    return path;
}

}  // namespace kelvo::shell
