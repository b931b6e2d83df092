#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/fs.h"
#include "platform/fs_detail.h"
#include "platform/posix/system_error_posix.h"

namespace kelvo::platform {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string utf8_from_path(const std::filesystem::path& path) {
    return path.native();
}

Result<std::string> read_file(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return fail(posix::system_error_text(errno));
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int code = errno;
            ::close(fd);
            return fail(posix::system_error_text(code));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

namespace {

bool is_regular(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer; it is then
    // refused below without a read. Regular files ignore the flag.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return fail(posix::system_error_text(errno));
    }
    if (!is_regular(fd)) {
        ::close(fd);
        return fail(detail::not_regular_file_text);
    }
    // The size is not trusted (it may grow meanwhile, and some kernel files report 0): the read
    // itself stops one byte past the limit.
    std::string content;
    char buffer[16384];
    for (;;) {
        const std::size_t room = max_bytes + 1 - content.size();
        ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room : sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int code = errno;
            ::close(fd);
            return fail(posix::system_error_text(code));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > max_bytes) {
            ::close(fd);
            return fail(detail::too_large_text(max_bytes));
        }
    }
    ::close(fd);
    return content;
}

Result<AppendFile> open_for_append(const std::filesystem::path& file) {
    // O_NONBLOCK: a FIFO without a reader fails here (ENXIO) instead of waiting for one; one with
    // a reader, and every other kind of file, is refused below.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                    0666);
    if (fd < 0) {
        return fail(posix::system_error_text(errno));
    }
    if (!is_regular(fd)) {
        ::close(fd);
        return fail(detail::not_regular_file_text);
    }
    return AppendFile(fd);
}

Result<void> AppendFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(static_cast<int>(m_handle), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(posix::system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// $`variable` when it holds an absolute path, else `under_home` below $HOME. The values' bytes as
// they stand: a folder name need not be UTF-8. A relative value is invalid and is ignored, as the
// XDG rules say.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* under_home) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return std::filesystem::path(value);
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        return fail(std::string("neither ") + variable + " nor HOME names an absolute folder");
    }
    return std::filesystem::path(home) / under_home;
}

}  // namespace

Result<std::filesystem::path> roaming_app_data_folder() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> local_state_folder() {
    return xdg_folder("XDG_STATE_HOME", ".local/state");
}

void AppendFile::close() {
    if (m_handle != -1) {
        ::close(static_cast<int>(m_handle));
        m_handle = -1;
    }
}

}  // namespace kelvo::platform
