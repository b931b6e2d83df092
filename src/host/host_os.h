// The name of the platform the host was built for, as the host log's start line and the engine's
// environment carry it.
#pragma once

#include <string_view>

namespace kelvo::host {

#ifdef _WIN32
inline constexpr std::string_view host_os = "windows";
#else
inline constexpr std::string_view host_os = "linux";
#endif

}  // namespace kelvo::host
