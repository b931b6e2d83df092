// Reading what the process tests' child program (process_child.cpp) reported.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "temp_folder.h"

namespace kelvo::fixtures {

struct ChildReport {
    std::vector<std::string> arguments;    // argv[2..]: those after the report file
    std::vector<std::string> environment;  // "name=value"
    std::string working_folder;
    bool ready = false;
    bool saw_end_of_input = false;
    std::map<std::string, std::string> facts;  // "fact" lines: name to value
};

ChildReport read_child_report(const std::filesystem::path& file);

// Waits at most `deadline` until the report holds the line `line` ("ready" or "eof").
bool wait_for_report_line(const std::filesystem::path& file, std::string_view line,
                          std::chrono::seconds deadline = std::chrono::seconds(20));

// A test that starts the child program in a fresh folder of its own, where the child writes its
// report.
class ChildProcessTest : public ::testing::Test {
protected:
    // The child with the report file as its first argument, then `extra_arguments`; the current
    // environment; the test's folder as its working folder.
    platform::ProcessOptions child_options(std::vector<std::string> extra_arguments = {}) const;
    // Starts the child with `environment` and the options above.
    Result<platform::Process> spawn_child(
        platform::EnvironmentBlock environment = platform::EnvironmentBlock::current()) const;

    std::filesystem::path report_path() const { return m_folder.path() / "report.txt"; }

    TempFolder m_folder;
};

}  // namespace kelvo::fixtures
