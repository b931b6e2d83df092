#include "shell/linux/xdg.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/posix/system_error_posix.h"

namespace kelvo::shell::linux_desktop {
namespace {

// The value of `variable` when it is set and not empty, as raw bytes.
std::string variable_bytes(std::string_view variable) {
    const char* value = std::getenv(std::string(variable).c_str());
    return value == nullptr ? std::string() : std::string(value);
}

// Checks that `folder` is a real folder owned by this user that nobody else may enter.
Result<void> check_private(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return fail(folder.string() + ": " + platform::posix::system_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return fail(folder.string() + " is not a folder");
    }
    if (info.st_uid != ::geteuid()) {
        return fail(folder.string() + " belongs to another user");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return fail(folder.string() + " is open to other users");
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> home_folder() {
    std::string home = variable_bytes("HOME");
    if (!home.empty()) {
        return std::filesystem::path(home);
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
        return fail(
            "the home folder is unknown: HOME is not set and the user has no account entry");
    }
    return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> xdg_folder(std::string_view variable,
                                         const std::filesystem::path& fallback) {
    std::filesystem::path given(variable_bytes(variable));
    if (given.is_absolute()) {
        return given;
    }
    auto home = home_folder();
    if (!home) {
        return fail(home.error());
    }
    return home.value() / fallback;
}

Result<std::filesystem::path> data_home() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> config_home() {
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> cache_home() {
    return xdg_folder("XDG_CACHE_HOME", ".cache");
}

namespace {

// Makes `folder` (mode 0700) when it is missing and checks that it is private to this user.
Result<std::filesystem::path> claim_private(const std::filesystem::path& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(folder.string() + ": " + platform::posix::system_error_text(errno));
    }
    auto checked = check_private(folder);
    if (!checked) {
        return fail(checked.error());
    }
    return folder;
}

// The temporary folder's place for `name`, made for this user's id.
std::filesystem::path temporary_runtime_folder(std::string_view name) {
    std::error_code error;
    std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error) {
        temp = "/tmp";
    }
    return temp / (std::string(name) + "-" + std::to_string(::geteuid()));
}

// The place for `name` in the user's cache folder `cache`.
std::filesystem::path cache_runtime_folder(const std::filesystem::path& cache,
                                           std::string_view name) {
    return cache / (std::string(name) + "-runtime");
}

}  // namespace

Result<std::filesystem::path> private_runtime_folder(std::string_view name) {
    std::filesystem::path runtime(variable_bytes("XDG_RUNTIME_DIR"));
    if (runtime.is_absolute()) {
        return claim_private(runtime / std::string(name));
    }
    return sessionless_runtime_folder(name);
}

Result<std::filesystem::path> sessionless_runtime_folder(std::string_view name) {
    auto shared = claim_private(temporary_runtime_folder(name));
    if (shared) {
        return shared;
    }
    // The temporary folder is open to every user, and another one may have taken the name
    // first. The user's own cache folder is a place nobody else can take; a later launch that
    // finds the name taken ends up here as well, and so still finds the running instance.
    auto cache = cache_home();
    if (!cache) {
        return fail(shared.error() + "; " + cache.error());
    }
    if (auto made = platform::create_folders(cache.value()); !made) {
        return fail(shared.error() + "; " + made.error());
    }
    auto own = claim_private(cache_runtime_folder(cache.value(), name));
    if (!own) {
        return fail(shared.error() + "; " + own.error());
    }
    return own;
}

std::vector<std::filesystem::path> other_private_runtime_folders(
    std::string_view name, const std::filesystem::path& chosen) {
    std::vector<std::filesystem::path> places{temporary_runtime_folder(name)};
    if (auto cache = cache_home()) {
        places.push_back(cache_runtime_folder(cache.value(), name));
    }
    std::vector<std::filesystem::path> others;
    for (auto& place : places) {
        if (place != chosen && check_private(place)) {
            others.push_back(std::move(place));
        }
    }
    return others;
}

}  // namespace kelvo::shell::linux_desktop
