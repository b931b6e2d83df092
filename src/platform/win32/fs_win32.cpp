#include <windows.h>
// After windows.h, which they rely on.
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/fs_detail.h"
#include "platform/win32/text_win32.h"

namespace kelvo::platform {

namespace {

HANDLE as_handle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// Every file is opened sharing read, write and delete access, so that other handles and
// processes may read, write, rename and delete it meanwhile.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ReadFile and WriteFile take a DWORD count; larger transfers go in pieces of this size.
constexpr std::size_t kPiece = 1u << 30;

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(win32::wide_from_utf8(text));
}

std::string utf8_from_path(const std::filesystem::path& path) {
    return win32::utf8_from_wide(path.native());
}

Result<std::string> read_file(const std::filesystem::path& file) {
    // A handle made without security attributes is never inherited.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(win32::system_error_text(GetLastError()));
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(handle, buffer, sizeof buffer, &n, nullptr)) {
            const DWORD code = GetLastError();
            CloseHandle(handle);
            return fail(win32::system_error_text(code));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, n);
    }
    CloseHandle(handle);
    return content;
}

Result<std::string> read_regular_file(const std::filesystem::path& file, std::size_t max_bytes) {
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(win32::system_error_text(GetLastError()));
    }
    // A pipe or a console would block the read; only disk files are read.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return fail(detail::not_regular_file_text);
    }
    std::string content;
    char buffer[16384];
    for (;;) {
        const std::size_t room = max_bytes + 1 - content.size();
        DWORD n = 0;
        if (!ReadFile(handle, buffer, static_cast<DWORD>(std::min(room, sizeof buffer)), &n,
                      nullptr)) {
            const DWORD code = GetLastError();
            CloseHandle(handle);
            return fail(win32::system_error_text(code));
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, n);
        if (content.size() > max_bytes) {
            CloseHandle(handle);
            return fail(detail::too_large_text(max_bytes));
        }
    }
    CloseHandle(handle);
    return content;
}

Result<AppendFile> open_for_append(const std::filesystem::path& file) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at the end of the
    // file, wherever other writers left it.
    HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return fail(win32::system_error_text(GetLastError()));
    }
    // A write to a pipe waits for its reader; only disk files are appended to.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return fail(detail::not_regular_file_text);
    }
    return AppendFile(reinterpret_cast<std::intptr_t>(handle));
}

Result<void> AppendFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD piece = static_cast<DWORD>(std::min(bytes.size(), kPiece));
        DWORD written = 0;
        if (!WriteFile(as_handle(m_handle), bytes.data(), piece, &written, nullptr)) {
            return fail(win32::system_error_text(GetLastError()));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

Result<std::filesystem::path> roaming_app_data_folder() {
    wchar_t* folder = nullptr;
    const HRESULT result =
        SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    // The buffer is the caller's to free even when the call fails.
    std::filesystem::path path = SUCCEEDED(result) ? std::filesystem::path(folder) : "";
    CoTaskMemFree(folder);
    if (FAILED(result)) {
        return fail(win32::system_error_text(static_cast<DWORD>(result)));
    }
    return path;
}

Result<std::filesystem::path> local_state_folder() {
    return fail("Windows names its local application data folder by LOCALAPPDATA alone");
}

void AppendFile::close() {
    if (m_handle != -1) {
        CloseHandle(as_handle(m_handle));
        m_handle = -1;
    }
}

}  // namespace kelvo::platform
