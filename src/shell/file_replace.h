// Writing a whole file so that readers see either its old or its new content, never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace kelvo::shell {

// Writes `bytes` to a temporary file beside `file` and renames it over `file`. The folder must
// exist. On failure `file` is unchanged and the temporary file is removed. Fails with a text that
// names the file.
Result<void> replace_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace kelvo::shell
