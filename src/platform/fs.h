// Folders and files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kelvo::platform {

// The path named by UTF-8 text. POSIX: the bytes as they stand. Windows: converted to UTF-16.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as UTF-8 text. POSIX: its bytes as they stand (not necessarily UTF-8). Windows:
// converted from UTF-16, an unpaired surrogate becoming U+FFFD.
std::string utf8_from_path(const std::filesystem::path& path);

// Creates `folder` together with every missing folder above it. A folder that already exists is
// no error; anything else in the way is. Fails with the system's error text.
Result<void> create_folders(const std::filesystem::path& folder);

// Reads the whole file as bytes. Fails with the system's error text.
Result<std::string> read_file(const std::filesystem::path& file);

// Reads a file that the program keeps or is given (settings, lists), links followed, as bytes.
// Only a regular file of at most `max_bytes` is read: anything else (a pipe, a device, a folder,
// a socket) fails at once without blocking and without being read, and so does a file that turns
// out larger than `max_bytes`. Fails with the system's error text, "not a regular file" or
// "larger than N bytes".
// POSIX: opened with O_NONBLOCK, so that opening a FIFO never waits for a writer.
// Windows: only a disk file (GetFileType FILE_TYPE_DISK) is read.
Result<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes);

// A file opened for appending: every write lands at the end of the file, even when other handles
// or processes write to it meanwhile. Closed when destroyed; child processes do not inherit it.
class AppendFile {
public:
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;
    ~AppendFile();

    // Writes all of `bytes` at the end of the file. Fails with the system's error text; what was
    // written before the failure stays.
    Result<void> write(std::string_view bytes);

private:
    friend Result<AppendFile> open_for_append(const std::filesystem::path& file);
    explicit AppendFile(std::intptr_t handle) : m_handle(handle) {}
    void close();

    // POSIX: the file descriptor. Windows: the HANDLE. -1 when closed.
    std::intptr_t m_handle = -1;
};

// Opens `file` for appending, creating it (but not its folder) when it does not exist. Other
// handles and processes may read, write, rename and delete the file while it is open. Only a
// regular file is opened (links followed); anything else fails with "not a regular file", at once
// and without blocking, so that a write never waits for a reader.
// POSIX: O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, mode 0666 less the umask (a FIFO
// without a reader fails to open; one with a reader is refused as not a regular file).
// Windows: CreateFileW with FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE |
// FILE_SHARE_DELETE, OPEN_ALWAYS, a handle that is not inherited; a handle that is not a disk
// file (GetFileType) is refused.
Result<AppendFile> open_for_append(const std::filesystem::path& file);

// The folder of the user's roaming application data, where programs keep their settings.
// Windows: the known folder FOLDERID_RoamingAppData. POSIX: $XDG_CONFIG_HOME when it holds an
// absolute path, else $HOME/.config. Fails when the system names no such folder.
Result<std::filesystem::path> roaming_app_data_folder();

// Where a program keeps local state that is not settings (its logs) when LOCALAPPDATA, the Windows
// variable for that folder, is not set. POSIX: $XDG_STATE_HOME when it holds an absolute path,
// else $HOME/.local/state. Windows: fails, since there the variable alone decides. Fails when the
// system names no such folder.
Result<std::filesystem::path> local_state_folder();

}  // namespace kelvo::platform
