// The command line the running program was started with.
#pragma once

#include <string>
#include <vector>

namespace kelvo::shell {

// The program's arguments as the system keeps them, the program path first.
// Linux: the NUL-separated entries of /proc/self/cmdline, as bytes (empty when the file cannot be
// read). Windows: CommandLineToArgvW over GetCommandLineW, each entry converted to UTF-8.
std::vector<std::string> command_line_arguments();

}  // namespace kelvo::shell
