/*
 * Reads the process's own arguments from /proc/self/cmdline and splits them at NUL bytes; when the
 * file cannot be read, it returns an empty list.
 */
#include "platform/fs.h"
#include "shell/command_line.h"

namespace kelvo::shell {

std::vector<std::string> command_line_arguments() {
    auto content = platform::read_file("/proc/self/cmdline");
    std::vector<std::string> arguments;
    if (!content) {
        return arguments;
    }
    // Every entry, the last included, ends with a NUL.
    const std::string& bytes = content.value();
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        // A final entry without its NUL still counts and runs to the end of the bytes.
        if (end == std::string::npos) {
            end = bytes.size();
        }
        arguments.emplace_back(bytes, start, end - start);
        // Steps past the NUL. After the last one, start equals the size, so no empty trailing
        // argument is added.
        start = end + 1;
    }
    return arguments;
}

}  // namespace kelvo::shell
