// Reading what the process tests' child program (process_child.cpp) reported.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::fixtures {

struct ChildReport {
    std::vector<std::string> arguments;    // argv[2..]: those after the report file
    std::vector<std::string> environment;  // "name=value"
    std::string working_folder;
    bool ready = false;
    bool saw_end_of_input = false;
};

ChildReport read_child_report(const std::filesystem::path& file);

// Waits at most `deadline` until the report holds the line `line` ("ready" or "eof").
bool wait_for_report_line(const std::filesystem::path& file, std::string_view line,
                          std::chrono::seconds deadline = std::chrono::seconds(20));

}  // namespace kelvo::fixtures
