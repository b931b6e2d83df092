// What a POSIX child gets beyond the portable contract, read from /proc where Linux offers it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "child_report.h"
#include "platform/environment.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "temp_folder.h"

namespace kelvo::platform {
namespace {

class PosixProcessTest : public fixtures::ChildProcessTest {};

TEST_F(PosixProcessTest, TerminateSendsSigkill) {
    auto child = spawn_child();
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));
    ASSERT_TRUE(child->terminate().ok());
    auto status = child->wait();
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, (ExitStatus{std::nullopt, SIGKILL}));
    auto refused = child->terminate();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the process has already ended");
}

TEST_F(PosixProcessTest, ChildHoldsOnlyItsPipeAndTheNullDevice) {
    const std::string proc = "/proc/" + std::to_string(current_process_id()) + "/fd";
    if (!std::filesystem::exists(proc)) {
        GTEST_SKIP() << "no /proc on this system";
    }
    // A descriptor the parent opened without close-on-exec must still stay with the parent.
    int leaky = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // An ignored signal would otherwise be inherited across exec.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);

    auto child = spawn_child();
    sigaction(SIGPIPE, &previous, nullptr);
    ::close(leaky);
    ASSERT_TRUE(child.ok()) << child.error();
    ASSERT_TRUE(fixtures::wait_for_report_line(report_path(), "ready"));

    const std::filesystem::path fds = "/proc/" + std::to_string(child->id()) + "/fd";
    std::map<std::string, std::string> targets;
    for (const auto& entry : std::filesystem::directory_iterator(fds)) {
        std::error_code ignored;
        targets[entry.path().filename().string()] =
            std::filesystem::read_symlink(entry.path(), ignored).string();
    }
    // The report file the child itself opened is the one extra descriptor.
    std::erase_if(targets, [&](const auto& t) { return t.second == report_path().string(); });
    ASSERT_EQ(targets.size(), 3u);
    EXPECT_EQ(targets["0"].rfind("pipe:", 0), 0u) << targets["0"];
    EXPECT_EQ(targets["1"], "/dev/null");
    EXPECT_EQ(targets["2"], "/dev/null");

    std::ifstream status("/proc/" + std::to_string(child->id()) + "/status");
    std::string line;
    unsigned long long ignored_signals = ~0ull;
    while (std::getline(status, line)) {
        if (line.rfind("SigIgn:", 0) == 0) {
            ignored_signals = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    // Bit n-1 stands for signal n. The C library's own signals (32 and up) are its business.
    EXPECT_EQ(ignored_signals & 0x7FFFFFFFull, 0u) << std::hex << ignored_signals;

    child->close_stdin();
    ASSERT_TRUE(child->wait().ok());
}

TEST_F(PosixProcessTest, EnvironmentBytesThatAreNotUtf8ReachTheChildUnchanged) {
    const std::string raw = "caf\xE9";  // Latin-1, not UTF-8
    ASSERT_TRUE(set_variable("KELVO_TEST_LATIN1", raw).ok());
    EXPECT_EQ(read_variable("KELVO_TEST_LATIN1").state, Variable::State::NotUnicode);
    EnvironmentBlock environment = EnvironmentBlock::current();
    ASSERT_TRUE(remove_variable("KELVO_TEST_LATIN1").ok());
    ASSERT_NE(environment.find("KELVO_TEST_LATIN1"), nullptr);

    auto child = spawn_child(environment);
    ASSERT_TRUE(child.ok()) << child.error();
    child->close_stdin();
    ASSERT_TRUE(child->wait().ok());
    auto report = fixtures::read_child_report(report_path());
    EXPECT_NE(
        std::find(report.environment.begin(), report.environment.end(), "KELVO_TEST_LATIN1=" + raw),
        report.environment.end());
}

}  // namespace
}  // namespace kelvo::platform
