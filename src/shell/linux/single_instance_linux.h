// Where the Linux single-instance channel keeps its files.
#pragma once

#include <string_view>

namespace kelvo::shell::linux_desktop {

// Inside the private run-time folder named after the application's identifier: the lock that the
// running instance holds for its whole run, and the socket it listens on.
inline constexpr std::string_view instance_lock_name = "instance.lock";
inline constexpr std::string_view instance_socket_name = "instance.sock";

}  // namespace kelvo::shell::linux_desktop
