#include <unistd.h>

#include <string>

#include "platform/environment.h"
#include "shell/system_opener.h"

namespace kelvo::shell::detail {
namespace {

// The first executable file named `name` in a folder of PATH. Empty entries (the current
// folder) are skipped: the opener must not come from wherever the program happens to run.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
    platform::Variable path = platform::read_variable("PATH");
    std::string_view folders = path.state == platform::Variable::State::Text
                                   ? std::string_view(path.text)
                                   : std::string_view("/usr/local/bin:/usr/bin:/bin");
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') {
            continue;
        }
        std::filesystem::path candidate = std::filesystem::path(folder) / name;
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace

Result<void> open_with_default_opener(std::string_view url) {
    auto opener = find_on_path("xdg-open");
    if (!opener) {
        return fail("xdg-open was not found on PATH");
    }
    return start_opener_program(*opener, url);
}

}  // namespace kelvo::shell::detail
