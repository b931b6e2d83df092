// The current user's own folders, where the shell keeps its files.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kelvo::shell {

// The folder for the user's application settings, which follow the user from machine to machine
// where the system supports that.
// Linux: $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
// Windows: the roaming application-data known folder (FOLDERID_RoamingAppData).
// Fails when no such folder can be named (no home folder at all).
Result<std::filesystem::path> user_config_folder();

}  // namespace kelvo::shell
