// Where the Linux single-instance channel keeps its files.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace kelvo::shell::linux_desktop {

// Inside the private run-time folder named after the application's identifier: the lock that the
// running instance holds for its whole run, and the socket it listens on.
inline constexpr std::string_view instance_lock_name = "instance.lock";
inline constexpr std::string_view instance_socket_name = "instance.sock";

// Set by tests only, to look between the two steps of giving up each place of the claim: called
// with the place's socket path once the socket there is gone, while the place's lock is still
// held. Empty in the program.
extern std::function<void(const std::filesystem::path& socket_path)> between_release_steps;

}  // namespace kelvo::shell::linux_desktop
