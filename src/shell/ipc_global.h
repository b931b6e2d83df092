// The name of the global object through which page scripts reach the shell's IPC layer. The
// shell defines it in every page of its web views; the host's bridge script looks it up by this
// name at each call.
#pragma once

#include <string_view>

namespace kelvo::shell {

inline constexpr std::string_view kIpcGlobalName = "__KELVO_IPC__";

}  // namespace kelvo::shell
