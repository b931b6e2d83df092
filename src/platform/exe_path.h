// Where the running program lives.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace kelvo::platform {

// The full path of the running executable. Fails with the system's error text.
// POSIX (Linux): the target of /proc/self/exe. Windows: GetModuleFileNameW(nullptr, ...), grown
// until the whole path fits.
Result<std::filesystem::path> executable_path();

}  // namespace kelvo::platform
