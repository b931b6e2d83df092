// The user's folders as the XDG base-directory conventions name them (Linux).
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kelvo::shell::linux_desktop {

// $HOME, or the home folder of the user's account entry when HOME is unset or empty.
Result<std::filesystem::path> home_folder();

// The folder named by the environment variable `variable` when it holds an absolute path;
// otherwise the home folder joined with `fallback` (a relative path). A relative value is ignored,
// as the conventions ask.
Result<std::filesystem::path> xdg_folder(std::string_view variable,
                                         const std::filesystem::path& fallback);

// $XDG_DATA_HOME, default ~/.local/share.
Result<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME, default ~/.config.
Result<std::filesystem::path> config_home();

// $XDG_CACHE_HOME, default ~/.cache.
Result<std::filesystem::path> cache_home();

// A folder `name` for this user's run-time files (sockets, locks) that only the user can enter:
// under $XDG_RUNTIME_DIR when it is an absolute path, else `sessionless_runtime_folder`. Created
// with mode 0700 when missing; an existing one must be a real folder (not a link) owned by the
// user and closed to everyone else, so that no other user can plant or read what goes inside.
Result<std::filesystem::path> private_runtime_folder(std::string_view name);

// Where `private_runtime_folder` settles for `name` without $XDG_RUNTIME_DIR, as in a launch from
// cron or ssh: under the system's temporary folder with the user id in its name
// ("<name>-<uid>"); when that one is refused (another user made it first, or it is not private),
// "<name>-runtime" in the user's cache folder (`cache_home`), under the same rules. Fails when
// that is refused too.
Result<std::filesystem::path> sessionless_runtime_folder(std::string_view name);

// The places other than `chosen` where `sessionless_runtime_folder` may have settled for `name` in
// an earlier launch, as far as they exist and are private to the user: the temporary folder's and
// the cache folder's, since which one serves changes when another user takes the temporary
// folder's name or gives it up. Nothing is created.
std::vector<std::filesystem::path> other_private_runtime_folders(
    std::string_view name, const std::filesystem::path& chosen);

}  // namespace kelvo::shell::linux_desktop
