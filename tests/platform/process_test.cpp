#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_report.h"
#include "platform/fs.h"
#include "system.h"
#include "temp_folder.h"

namespace kelvo::platform {
namespace {

using fixtures::ChildReport;
using fixtures::TempFolder;

class ProcessTest : public fixtures::ChildProcessTest {
protected:
    // The id that the child's report gives its own child ("grandchild <pid>"), 0 when none.
    std::uint32_t grandchild_id() const {
        std::string report = read_file(report_path()).value_or("");
        const std::string marker = "grandchild ";
        auto at = report.find(marker);
        if (at == std::string::npos) {
            return 0;
        }
        return static_cast<std::uint32_t>(std::stoul(report.substr(at + marker.size())));
    }
};

TEST_F(ProcessTest, ChildSeesArgumentsEnvironmentAndWorkingFolder) {
    // Arguments that a careless command line would split, join or unquote.
    const std::vector<std::string> arguments = {"",
                                                "two words",
                                                "quote\"inside",
                                                "trailing\\",
                                                "back\\\\\"slash",
                                                "tab\there",
                                                "\xD9\x83\xD9\x84\xD9\x81\xD9\x88 \xE2\x9C\x93",
                                                "--exit=0"};
    ProcessOptions options = child_options(arguments);
    options.environment.set("KELVO_TEST_SPACES", " a = b ");
    options.environment.set("KELVO_TEST_EMPTY", "");
    options.environment.remove("HOME");
    const std::filesystem::path working_folder = m_folder.path() / "work folder";
    std::filesystem::create_directories(working_folder);
    options.working_folder = working_folder;

    auto child = spawn_process(options);
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_NE(child->id(), 0u);
    ASSERT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));
    child->close_stdin();
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(status->code, 0);

    ChildReport report = fixtures::read_child_report(report_path());
    EXPECT_EQ(report.arguments, arguments);

    std::vector<std::string> expected_environment;
    for (const auto& entry : options.environment.entries()) {
        expected_environment.push_back(entry.name + "=" + entry.value);
    }
    std::sort(expected_environment.begin(), expected_environment.end());
    std::sort(report.environment.begin(), report.environment.end());
    EXPECT_EQ(report.environment, expected_environment);

    EXPECT_EQ(std::filesystem::weakly_canonical(report.working_folder),
              std::filesystem::weakly_canonical(working_folder));
}

TEST_F(ProcessTest, StandardErrorIsAppendedToTheFileNamed) {
    const std::filesystem::path file = m_folder.path() / "child errors.txt";
    std::ofstream(file, std::ios::binary) << "before\n";
    // No line end in what the child writes: a C runtime in text mode would turn it into CR LF.
    ProcessOptions options = child_options({"--stderr=from the child."});
    options.standard_error_file = file;
    for (int run = 0; run < 2; ++run) {
        auto child = spawn_process(options);
        ASSERT_TRUE(child.ok()) << child.error();
        child->close_stdin();
        auto status = child->wait();
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(status->code, 0);
    }
    auto text = read_file(file);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "before\nfrom the child.from the child.");

    // A file that cannot be opened fails the start.
    options.standard_error_file = m_folder.path() / "no such folder" / "errors.txt";
    EXPECT_FALSE(spawn_process(options).ok());
}

TEST_F(ProcessTest, ChildReadsEndOfFileOnlyWhenTheParentClosesItsEnd) {
    auto child = spawn_process(child_options({"--exit=7"}));
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));

    // While the parent holds the pipe open, the child stays blocked on its standard input.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_FALSE(running->has_value());
    EXPECT_FALSE(fixtures::read_child_report(report_path()).saw_end_of_input);

    child->close_stdin();
    child->close_stdin();  // a second close does nothing
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, (ExitStatus{7, std::nullopt}));
    EXPECT_TRUE(fixtures::read_child_report(report_path()).saw_end_of_input);

    // The ended child keeps reporting the same status, without waiting.
    auto again = child->try_wait();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, status.value());
}

TEST_F(ProcessTest, TerminateEndsARunningChild) {
    auto child = spawn_process(child_options({"--exit=0"}));
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));

    auto terminated = child->terminate();
    EXPECT_TRUE(terminated.ok()) << terminated.error();
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_NE(*status, (ExitStatus{0, std::nullopt}));
    // It never read end of file: it was stopped, not ended by its input.
    EXPECT_FALSE(fixtures::read_child_report(report_path()).saw_end_of_input);
}

TEST_F(ProcessTest, TerminatingAnEndedChildIsRefusedAndChangesNothing) {
    auto child = spawn_process(child_options({"--exit=3"}));
    ASSERT_TRUE(child.ok()) << child.error();
    child->close_stdin();
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    ASSERT_EQ(status->code, 3);

    EXPECT_FALSE(child->terminate().ok());
    auto after = child->wait();
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->code, 3);
}

TEST_F(ProcessTest, DroppingTheRecordClosesThePipeButLeavesTheChildRunning) {
    std::uint32_t id = 0;
    {
        auto child = spawn_process(child_options());
        ASSERT_TRUE(child.ok()) << child.error();
        id = child->id();
        ASSERT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));
    }
    // The child was not stopped: it saw its input end and finished on its own.
    EXPECT_TRUE(fixtures::wait_for_report_line(report_path(), "eof")) << "pid " << id;
}

TEST_F(ProcessTest, FailuresCarryTheSystemText) {
    struct Case {
        const char* name;
        std::filesystem::path program;
        std::filesystem::path working_folder;
    };
    const Case cases[] = {
        {"missing program", m_folder.path() / "no-such-program", m_folder.path()},
        {"missing working folder", PROCESS_CHILD, m_folder.path() / "no-such-folder"},
        {"program is a folder", m_folder.path(), m_folder.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options = child_options();
        options.program = c.program;
        options.working_folder = c.working_folder;
        auto child = spawn_process(options);
        ASSERT_FALSE(child.ok());
        EXPECT_NE(child.error().find("(os error "), std::string::npos) << child.error();
    }
}

TEST(CurrentProcess, HasAnId) {
    EXPECT_NE(current_process_id(), 0u);
}

}  // namespace
}  // namespace kelvo::platform

namespace kelvo::platform {
namespace {

// A child started with its whole tree takes what it started along when it is terminated; one
// started alone leaves it running. The grandchild ignores the end of its input, as an engine's
// helper that does not watch its parent would.
TEST_F(ProcessTest, TerminatingAWholeTreeEndsWhatTheChildStarted) {
    struct Case {
        ProcessTree tree;
        bool grandchild_ends;
    };
    std::vector<Case> cases = {{ProcessTree::WholeTree, true}};
#ifndef _WIN32
    // Only where the test can end the grandchild it leaves (Windows has no signal for it).
    cases.push_back({ProcessTree::ChildOnly, false});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree == ProcessTree::WholeTree ? "whole tree" : "child only");
        std::filesystem::remove(report_path());
        const auto grandchild_report = m_folder.path() / "grandchild.txt";
        std::filesystem::remove(grandchild_report);
        ProcessOptions options =
            child_options({"--grandchild=" + utf8_from_path(grandchild_report)});
        options.tree = c.tree;
        auto child = spawn_process(options);
        ASSERT_TRUE(child.ok()) << child.error();
        ASSERT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));
        ASSERT_TRUE(fixtures::wait_for_report_line(grandchild_report, "ready"));
        const std::uint32_t grandchild = grandchild_id();
        ASSERT_NE(grandchild, 0u);

        ASSERT_TRUE(child->terminate().ok());
        child->close_stdin();
        ASSERT_TRUE(child->wait().ok());
        if (c.grandchild_ends) {
            EXPECT_TRUE(fixtures::wait_process_end(grandchild, std::chrono::seconds(20)));
        } else {
            // Its parent's end closed its input; it stays on regardless.
            ASSERT_TRUE(fixtures::wait_for_report_line(grandchild_report, "eof"));
            EXPECT_EQ(fixtures::process_state(grandchild), fixtures::ProcessState::Running);
            // Not left behind by the test.
            (void)fixtures::send_signal(grandchild, fixtures::Signal::Kill);
        }
    }
}

}  // namespace
}  // namespace kelvo::platform
