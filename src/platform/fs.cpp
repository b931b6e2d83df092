/*
 * Holds the file helpers that need no platform code: folder creation through std::filesystem, and
 * AppendFile's ownership of its handle. A move leaves the source at -1, so only one object closes
 * the handle.
 */
#include "platform/fs.h"

#include <system_error>

namespace kelvo::platform {

Result<void> create_folders(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail(error.message() + " (os error " + std::to_string(error.value()) + ")");
    }
    return {};
}

AppendFile::AppendFile(AppendFile&& other) noexcept : m_handle(other.m_handle) {
    other.m_handle = -1;
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    if (this != &other) {
        // Closing first keeps an open file that is assigned over from being leaked.
        close();
        m_handle = other.m_handle;
        other.m_handle = -1;
    }
    return *this;
}

AppendFile::~AppendFile() {
    close();
}

}  // namespace kelvo::platform
