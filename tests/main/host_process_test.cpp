// The host as a real process: kelvo-headless with the stand-in engine beside it.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "connectivity/http_client.h"
#include "host/engine_launch.h"
#include "host/host_os.h"
#include "host/setup_steps.h"
#include "host_process.h"
#include "loopback_server.h"
#include "platform/fs.h"
#include "system.h"

namespace kelvo::fixtures {
namespace {

using namespace std::chrono_literals;

std::string utf8(const std::filesystem::path& path) {
    return platform::utf8_from_path(path);
}

std::string read_text(const std::filesystem::path& file) {
    auto text = platform::read_file(file);
    return text.ok() ? *text : std::string();
}

std::uint64_t now_seconds() {
    return static_cast<std::uint64_t>(std::time(nullptr));
}

// Starts the host and waits until it has launched the engine (or logged that it could not).
void start_and_wait_for_launch(HostRun& run) {
    run.start();
    ASSERT_TRUE(run.wait_for_log_line("sidecar ")) << run.host_log_text();
}

// Asks the host to end with `signal` and checks that it ends with exit code 0.
void stop_with(HostRun& run, Signal signal) {
    ASSERT_TRUE(send_signal(run.pid(), signal));
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the host did not end";
    EXPECT_EQ(status->code, std::optional<int>(0));
    EXPECT_EQ(status->signal, std::nullopt);
}

class HostProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // An engine that the host left behind without waiting for it stays visible as a zombie.
        adopt_orphans();
    }
};

// A sanitizer's report in what the host wrote fails the test, even when the host ended well: a
// report cut short by the end of its process leaves only its first line.
TEST(HostRunFixture, ASanitizerReportFromTheHostFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            HostRun run;
            std::ofstream(run.standard_error_file())
                << "==4242==ERROR: AddressSanitizer: SEGV on unknown address 0x000000000018\n";
        },
        "a sanitizer reported an error in the host");
}

TEST_F(HostProcess, LogsStartAndLaunchInOrderWithTheEnginesPidAndPort) {
    HostRun run;
    std::uint64_t before = now_seconds();
    start_and_wait_for_launch(run);
    auto record = run.wait_for_engine_record();
    ASSERT_TRUE(record);
    ASSERT_TRUE(run.wait_for_engine_event("listening port=" +
                                          record->variable("KELVO_DESKTOP_PORT").value_or("?")));

    // The TLS line names the provider the test process finds too.
    std::string provider = connectivity::install_tls_provider().provider;
    std::vector<std::string> expected = {
        "start os=" + std::string(host::host_os) + " version=0.1.0",
        "tls provider=" + provider + " installed=true",
        "sidecar spawned pid=" + std::to_string(record->pid) +
            " port=" + *record->variable("KELVO_DESKTOP_PORT"),
    };
    // The first lines of the run; the engine's supervision may add its own after them.
    auto messages = run.host_log_messages();
    ASSERT_GE(messages.size(), expected.size()) << run.host_log_text();
    messages.resize(expected.size());
    EXPECT_EQ(messages, expected);

    // Each line: whole seconds of the wall clock, one space, the message, a line feed; written
    // between the start and the reading (the watchdog may have added a line since the launch).
    std::string text = run.host_log_text();
    std::uint64_t after = now_seconds();
    std::regex line("([0-9]+) ([^\n]*)\n");
    std::size_t lines = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        std::uint64_t seconds = std::stoull((*it)[1]);
        EXPECT_GE(seconds, before);
        EXPECT_LE(seconds, after);
        ++lines;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    EXPECT_EQ(text.find('\r'), std::string::npos);

    stop_with(run, Signal::Terminate);
}

TEST_F(HostProcess, TerminationStopsTheEngineAndWaitsForItBeforeEndingWithZero) {
    for (Signal signal : {Signal::Terminate, Signal::Interrupt, Signal::Hangup}) {
        HostRun run;
        // The stand-in then ends only when it is stopped, never by itself.
        run.set_variable("KELVO_STANDIN_IGNORE_STDIN", "1");
        start_and_wait_for_launch(run);
        auto record = run.wait_for_engine_record();
        ASSERT_TRUE(record);
        ASSERT_EQ(process_state(record->pid), ProcessState::Running);

        stop_with(run, signal);
        // Gone, not a zombie: the host waited for it before it ended.
        EXPECT_EQ(process_state(record->pid), ProcessState::Gone);
        EXPECT_EQ(run.host_log_text().find("panic"), std::string::npos) << run.host_log_text();
        // The end of the run saved the main window's state (the host's shell keeps window states).
        const auto state_file = run.root() / "config" / "io.kelvo.app" / ".window-state.json";
        const auto state = nlohmann::json::parse(read_text(state_file), nullptr, false);
        EXPECT_TRUE(state.is_object() && state.contains("main")) << read_text(state_file);
    }
}

TEST_F(HostProcess, AKilledHostLeavesAnEngineThatSeesEndOfInputAndEnds) {
    HostRun run;
    start_and_wait_for_launch(run);
    auto record = run.wait_for_engine_record();
    ASSERT_TRUE(record);
    ASSERT_TRUE(
        run.wait_for_engine_event("listening port=" + *record->variable("KELVO_DESKTOP_PORT")));
    run.kill();
    EXPECT_TRUE(run.wait_for_engine_event("stdin-eof"));
    EXPECT_TRUE(wait_process_end(record->pid, kProcessDeadline));
}

TEST_F(HostProcess, RunsOnWithoutAnEngineProgram) {
    HostRun run(HostInstallOptions{.with_engine = false, .method_json = std::nullopt});
    start_and_wait_for_launch(run);
    auto messages = run.host_log_messages();
    ASSERT_GE(messages.size(), 3u);
    // The system's text for a missing file follows the fixed part.
    EXPECT_TRUE(messages[2].starts_with("sidecar unavailable reason=")) << messages[2];
    EXPECT_NE(messages[2].find(std::generic_category().message(ENOENT)), std::string::npos)
        << messages[2];
    EXPECT_EQ(messages[2].find_first_of("\r\n\t"), std::string::npos);
    // Still running a while later, and it ends as usual.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(run.wait_exit(0ms).has_value());
    stop_with(run, Signal::Terminate);
}

TEST_F(HostProcess, LogsToTheTrimmedLocalAppDataOrNowhere) {
    {
        SCOPED_TRACE("padded");
        HostRun run;
        run.set_variable("LOCALAPPDATA", " \t" + utf8(run.local_app_data()) + "  ");
        start_and_wait_for_launch(run);
        auto messages = run.host_log_messages();
        ASSERT_GE(messages.size(), 3u);
        EXPECT_TRUE(messages[2].starts_with("sidecar spawned pid=")) << messages[2];
        stop_with(run, Signal::Terminate);
    }
    // Set but empty or blank: no log at all, not even in the local state folder.
    for (std::string value : {"", " \t\u00A0 "}) {
        SCOPED_TRACE("\"" + value + "\"");
        HostRun run;
        run.set_variable("LOCALAPPDATA", value);
        run.start();
        // The engine still starts; no log file or folder appears anywhere in the run's folders.
        ASSERT_TRUE(run.wait_for_engine_record());
        stop_with(run, Signal::Terminate);
        for (const auto& entry : std::filesystem::recursive_directory_iterator(run.root())) {
            EXPECT_NE(entry.path().filename(), "host.log") << entry.path();
            EXPECT_NE(entry.path().filename(), "logs") << entry.path();
        }
        EXPECT_TRUE(std::filesystem::is_empty(run.local_app_data()));
    }
}

// Linux sessions do not set LOCALAPPDATA: the log goes to the local state folder instead, the
// XDG one or ~/.local/state.
TEST_F(HostProcess, WithoutLocalAppDataLogsToTheLocalStateFolder) {
    struct Case {
        const char* name;
        bool xdg_state_home;
        std::filesystem::path (*folder)(const HostRun&);
    };
    const Case cases[] = {
        {"XDG_STATE_HOME", true, [](const HostRun& run) { return run.root() / "state"; }},
        {"~/.local/state", false,
         [](const HostRun& run) { return run.root() / "home" / ".local" / "state"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run;
        run.remove_variable("LOCALAPPDATA");
        if (!c.xdg_state_home) {
            run.remove_variable("XDG_STATE_HOME");
        }
        run.start();
        const auto log = c.folder(run) / "io.kelvo.app" / "logs" / "host.log";
        ASSERT_TRUE(wait_until(
            [&] { return read_text(log).find("sidecar spawned pid=") != std::string::npos; },
            kProcessDeadline))
            << read_text(log);
        EXPECT_NE(
            read_text(log).find(" start os=" + std::string(host::host_os) + " version=0.1.0\n"),
            std::string::npos)
            << read_text(log);
        stop_with(run, Signal::Terminate);
        EXPECT_TRUE(std::filesystem::is_empty(run.local_app_data()));
    }
}

TEST_F(HostProcess, TheMethodFileDecidesTheEnginesArgument) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        bool script;
    };
    const Case cases[] = {
        {"missing", std::nullopt, true},
        {"empty", "", true},
        {"byte-order mark", "\xEF\xBB\xBF{\"method\":\"sea\"}", true},
        {"array", "[\"sea\"]", true},
        {"no member", "{\"kind\":\"sea\"}", true},
        {"number", "{\"method\":7}", true},
        {"sea", "{\"method\":\"sea\"}", false},
        {"SEA", "{\"method\":\"SEA\"}", true},
        {"padded", "{\"method\":\" sea \"}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run(HostInstallOptions{.with_engine = true, .method_json = c.file});
        start_and_wait_for_launch(run);
        auto record = run.wait_for_engine_record();
        ASSERT_TRUE(record);
        std::vector<std::string> expected;
        if (c.script) {
            expected.push_back(utf8(run.sidecar_folder() / "server.cjs"));
        }
        EXPECT_EQ(record->arguments, expected);
        stop_with(run, Signal::Terminate);
    }
}

TEST_F(HostProcess, TheEngineGetsTheHostsEnvironmentWithTheLaunchChanges) {
    HostRun run;
    LoopbackServer app({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
    // An accepted value with blanks and a path: the host's origin is its origin alone, while the
    // engine gets the value unchanged.
    const std::string public_url =
        "  http://127.0.0.1:" + std::to_string(app.port()) + "/some/path?q=1  ";
    run.set_variable("KELVO_PUBLIC_APP_URL", public_url);
    run.set_variable("KELVO_BIND_ADDR", "0.0.0.0");
    run.set_variable("KELVO_DESKTOP_PORT", "1");
    run.set_variable("KELVO_DESKTOP_HOST_OS", "beos");
    run.set_variable("KELVO_TEST_INHERITED", " kept \t as is ");
    start_and_wait_for_launch(run);
    auto record = run.wait_for_engine_record();
    ASSERT_TRUE(record);
    auto spawned = run.wait_for_log_line("sidecar spawned ");
    ASSERT_TRUE(spawned);

    std::smatch port_match;
    ASSERT_TRUE(std::regex_search(*spawned, port_match, std::regex("port=([0-9]+)$")));
    EXPECT_EQ(record->variable("KELVO_DESKTOP_PORT"), port_match[1].str());
    EXPECT_NE(record->variable("KELVO_DESKTOP_PORT"), "1");
    EXPECT_EQ(record->variable("KELVO_DESKTOP_ASSETS"), utf8(run.sidecar_folder() / "assets"));
    EXPECT_EQ(record->variable("KELVO_DESKTOP_PARENT_PID"), std::to_string(run.pid()));
    EXPECT_EQ(record->variable("KELVO_DESKTOP_PARENT_WATCH"), "stdin");
    EXPECT_EQ(record->variable("KELVO_PUBLIC_APP_URL"), public_url);
    EXPECT_EQ(record->variable("KELVO_DESKTOP_HOST_OS"), std::string(host::host_os));
    EXPECT_EQ(record->variable("KELVO_DESKTOP_BUILD_MODE"), "release");
    EXPECT_EQ(record->variable("KELVO_BIND_ADDR"), std::nullopt);
    EXPECT_EQ(record->variable("KELVO_TEST_INHERITED"), " kept \t as is ");
    // The host's app origin for the same value (until the host tells it to pages).
    EXPECT_EQ(host::app_origin_from({platform::Variable::State::Text, public_url}),
              "http://127.0.0.1:" + std::to_string(app.port()));

    // Every other variable the host had reaches the engine unchanged.
    for (const auto& entry : run.environment().entries()) {
        if (entry.name.starts_with("KELVO_DESKTOP_") || entry.name == "KELVO_BIND_ADDR") {
            continue;
        }
        EXPECT_EQ(record->variable(entry.name), entry.value) << entry.name;
    }
    // The engine runs in the executable's folder, as the program beside it.
    EXPECT_TRUE(std::filesystem::equivalent(platform::path_from_utf8(record->working_folder),
                                            run.app_folder()));
    EXPECT_TRUE(std::filesystem::equivalent(platform::path_from_utf8(record->program),
                                            run.engine_program()));
    stop_with(run, Signal::Terminate);
}

TEST_F(HostProcess, TheEngineAnswersOnThePortTheHostPicked) {
    HostRun run;
    start_and_wait_for_launch(run);
    auto record = run.wait_for_engine_record();
    ASSERT_TRUE(record);
    auto port = static_cast<std::uint16_t>(std::stoi(*record->variable("KELVO_DESKTOP_PORT")));
    ASSERT_TRUE(run.wait_for_engine_event("listening port=" + std::to_string(port)));
    auto connection = platform::connect_tcp({platform::ipv4_loopback, port}, 5s);
    ASSERT_TRUE(connection.ok());
    stop_with(run, Signal::Terminate);
}

}  // namespace
}  // namespace kelvo::fixtures
