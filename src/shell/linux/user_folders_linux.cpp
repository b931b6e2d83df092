/*
 * Finds the user's configuration folder on Linux through the XDG conventions.
 */
#include "shell/linux/xdg.h"
#include "shell/user_folders.h"

namespace kelvo::shell {

Result<std::filesystem::path> user_config_folder() {
    return linux_desktop::config_home();
}

}  // namespace kelvo::shell
