/*
 * Resolves the running program through the Linux /proc/self/exe link, turning a failed read's
 * error code into the system's error text.
 */
#include <system_error>

#include "platform/exe_path.h"
#include "platform/posix/system_error_posix.h"

namespace kelvo::platform {

Result<std::filesystem::path> executable_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return fail(posix::system_error_text(error.value()));
    }
    return path;
}

}  // namespace kelvo::platform
