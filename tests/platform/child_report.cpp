/*
 * Parses the report that the child program appends to its file, one line per item, and polls that
 * report until a marker line appears. The fixture builds spawn options that point the child at the
 * report inside the test's own folder. read_child_report reads the whole file again on each call,
 * so wait_for_report_line sees lines the child flushed after polling began. child_options puts the
 * report path first because the child takes argv[1] as its report; spawn_child only swaps in
 * another environment.
 */
#include "child_report.h"

#include <fstream>
#include <thread>

#include "platform/fs.h"

namespace kelvo::fixtures {

namespace {

std::string unhex(std::string_view text) {
    // Only lowercase hex digits map correctly, which is what the child writes; for example "4a"
    // gives 4*16+10 = 74.
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    // The condition i + 1 < size drops a trailing odd digit, and empty text yields an empty
    // string.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out += static_cast<char>(digit(text[i]) * 16 + digit(text[i + 1]));
    }
    return out;
}

}  // namespace

ChildReport read_child_report(const std::filesystem::path& file) {
    ChildReport report;
    // A missing or unreadable file leaves the stream failed, so the loop never runs and the report
    // keeps its defaults.
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view view(line);
        if (view == "ready") {
            report.ready = true;
        } else if (view == "eof") {
            report.saw_end_of_input = true;
        } else if (view.rfind("arg ", 0) == 0) {
            report.arguments.push_back(unhex(view.substr(4)));
        } else if (view.rfind("env ", 0) == 0) {
            report.environment.push_back(unhex(view.substr(4)));
        } else if (view.rfind("cwd ", 0) == 0) {
            // If several cwd lines appear, the last one wins.
            report.working_folder = unhex(view.substr(4));
        } else if (view.rfind("fact ", 0) == 0) {
            const std::string_view fact = view.substr(5);
            // With no space, space is npos, the name becomes the whole rest, and npos + 1 wraps to
            // 0, so the value is the whole rest as well; a repeated name overwrites the earlier
            // value.
            const std::size_t space = fact.find(' ');
            report.facts[std::string(fact.substr(0, space))] = unhex(fact.substr(space + 1));
        }
    }
    return report;
}

bool wait_for_report_line(const std::filesystem::path& file, std::string_view line,
                          std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        ChildReport report = read_child_report(file);
        // Only "ready" and "eof" are recognised; any other text polls until the deadline.
        if ((line == "ready" && report.ready) || (line == "eof" && report.saw_end_of_input)) {
            return true;
        }
        // The deadline is checked after a read, so even a zero deadline reads the file once.
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

platform::ProcessOptions ChildProcessTest::child_options(
    std::vector<std::string> extra_arguments) const {
    platform::ProcessOptions options;
    options.program = PROCESS_CHILD;
    options.arguments.push_back(platform::utf8_from_path(report_path()));
    for (auto& argument : extra_arguments) {
        options.arguments.push_back(std::move(argument));
    }
    options.environment = platform::EnvironmentBlock::current();
    options.working_folder = m_folder.path();
    return options;
}

Result<platform::Process> ChildProcessTest::spawn_child(
    platform::EnvironmentBlock environment) const {
    // child_options fills in the current environment first; this line replaces it.
    platform::ProcessOptions options = child_options();
    options.environment = std::move(environment);
    return platform::spawn_process(options);
}

}  // namespace kelvo::fixtures
