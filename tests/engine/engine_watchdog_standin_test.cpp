// The watchdog on its own thread with the real clock, against the stand-in engine as a process
// (and a loopback server that accepts and never answers). These take the real time the watchdog's
// timing asks for: up to 10 s of start-up, 2 s between checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "deadline_race.h"
#include "engine/engine_watchdog.h"
#include "engine/tray_status_poller.h"
#include "loopback_server.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "temp_folder.h"
#include "tests/host/host_log_capture.h"
#include "tests/host/window_watch.h"
#include "tests/shell/harness.h"

namespace kelvo::engine {
namespace {

using namespace std::chrono_literals;
using host::EngineStatus;
using host::test_support::HostLogCapture;
using host::test_support::NavigationLog;
using host::test_support::wait_for_url;
using Clock = std::chrono::steady_clock;

// Polls `condition` every 10 ms until it holds or `deadline` passes.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds deadline = 30s) {
    auto until = Clock::now() + deadline;
    while (Clock::now() < until) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// The stand-in engine on `port` with these knobs ("KELVO_STANDIN_..." names and values).
platform::Process start_standin(std::uint16_t port,
                                std::vector<std::pair<std::string, std::string>> knobs) {
    platform::ProcessOptions options;
    options.program = KELVO_STANDIN_ENGINE;
    options.working_folder = options.program.parent_path();
    options.environment.set("KELVO_DESKTOP_PORT", std::to_string(port));
    for (const auto& [name, value] : knobs) {
        options.environment.set(name, value);
    }
    auto process = platform::spawn_process(options);
    if (!process.ok()) {
        throw std::runtime_error("cannot start the stand-in engine: " + process.error());
    }
    return std::move(process).value();
}

// A shell with window "main" and the engine's state, for one run of the watchdog.
class WatchdogRun {
public:
    WatchdogRun() {
        running.backend->set_loader([](const shell::headless::PageRequest&) {
            return shell::headless::PageResponse::page(200);
        });
        running.app().manage(shell_state);
    }
    WatchdogRun(const WatchdogRun&) = delete;
    WatchdogRun& operator=(const WatchdogRun&) = delete;
    ~WatchdogRun() {
        flag->store(false);
        if (thread.joinable()) {
            thread.join();
        }
    }

    shell::Window window() { return *running.app().get_window("main"); }
    std::string local(const std::string& page) {
        return host::test_support::local_page_url(running, page);
    }
    void open(const std::string& url) {
        ASSERT_TRUE(host::test_support::open_in_main(running, url));
    }
    EngineStatus status() { return *shell_state->engine_status.lock(); }

    // Starts the watchdog on its own thread, as setup does (but joinable, for the test's end).
    void start_watchdog() {
        ended = false;
        thread = std::thread([this] {
            engine_watchdog(EngineWatchdogState{window(), origin, flag, port});
            ended = true;
        });
    }

    HostLogCapture log;
    NavigationLog navigations;
    shell::test_support::RunningApp running{navigations.builder(),
                                            shell::test_support::context_with()};
    std::uint16_t port = fixtures::unused_loopback_port();
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    std::shared_ptr<host::ShellState> shell_state =
        std::make_shared<host::ShellState>("https://app.test", origin);
    std::shared_ptr<host::RunningFlag> flag = std::make_shared<host::RunningFlag>();
    std::thread thread;
    std::atomic<bool> ended{false};

    // The cases whose windows a loaded machine can stretch: each runs on a fresh shell, again
    // when the machine stalled past a bound.
    void ready_at_the_first_healthy_probe_then_ends_after_quit(fixtures::Attempt& attempt);
    void lost_some_seconds_after_a_crash(fixtures::Attempt& attempt);
};

class WatchdogWithStandin : public ::testing::Test, protected WatchdogRun {};

void WatchdogRun::ready_at_the_first_healthy_probe_then_ends_after_quit(
    fixtures::Attempt& attempt) {
    fixtures::StallWatch stalls;
    open(local("scanner-starting.html"));
    auto child = std::make_shared<host::EngineChild>(
        start_standin(port, {{"KELVO_STANDIN_HEALTHY_AFTER_MS", "700"}}));
    running.app().manage(child);
    const auto started = Clock::now();
    start_watchdog();
    ASSERT_TRUE(eventually([&] { return status() != EngineStatus::Starting; }));
    if (status() != EngineStatus::Ready) {
        stalls.too_slow_beyond(attempt, 4000ms);
    }
    ASSERT_EQ(status(), EngineStatus::Ready);
    const auto ready_after = Clock::now() - started;
    EXPECT_GE(ready_after, 700ms);
    if (ready_after >= 5s) {
        stalls.too_slow_beyond(attempt, 1000ms);
    }
    EXPECT_LT(ready_after, 5s);
    EXPECT_TRUE(wait_for_url(running, "main", origin + "/"));
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(messages[0].starts_with("engine Ready after_ms=")) << messages[0];

    // Quit: the thread ends at its next look at the flag, within a 200 ms step (or right after a
    // probe under way).
    flag->store(false);
    const auto quit_at = Clock::now();
    EXPECT_TRUE(eventually([&] { return ended.load(); }, 10s));
    if (Clock::now() - quit_at >= 3s) {
        stalls.too_slow_beyond(attempt, 1000ms);
    }
    EXPECT_LT(Clock::now() - quit_at, 3s);
    EXPECT_EQ(status(), EngineStatus::Ready);
    thread.join();
}

TEST(WatchdogWithStandinInTime, ReadyAtTheFirstHealthyProbeThenEndsAfterQuit) {
    fixtures::run_again_when_too_slow([](fixtures::Attempt& attempt) {
        WatchdogRun().ready_at_the_first_healthy_probe_then_ends_after_quit(attempt);
    });
}

TEST_F(WatchdogWithStandin, FailedAtTheDeadlineWhileTheEngineRuns) {
    open(local("scanner-starting.html"));
    running.app().manage(std::make_shared<host::EngineChild>(
        start_standin(port, {{"KELVO_STANDIN_NEVER_HEALTHY", "1"}})));
    const auto started = Clock::now();
    start_watchdog();
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    EXPECT_GE(Clock::now() - started, 10s);
    EXPECT_EQ(status(), EngineStatus::Failed);
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("engine Failed after_ms=1")) << messages[0];
    EXPECT_EQ(messages[1], "engine failed child_exited=false");
    EXPECT_TRUE(wait_for_url(running, "main", local("engine-failed.html")));
}

TEST_F(WatchdogWithStandin, FailedAtTheDeadlineAfterTheEngineEnded) {
    open(local("scanner-starting.html"));
    running.app().manage(std::make_shared<host::EngineChild>(start_standin(
        port, {{"KELVO_STANDIN_NEVER_HEALTHY", "1"}, {"KELVO_STANDIN_EXIT_AFTER_MS", "500"}})));
    start_watchdog();
    ASSERT_TRUE(eventually([&] { return ended.load(); }));
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("engine Failed after_ms=1")) << messages[0];
    EXPECT_EQ(messages[1], "engine failed child_exited=true");
}

// The engine crashes during the watch phase: lost at the third failed check, 4 to 6 s after it
// stopped answering (plus the probes' own time), and engine-lost.html replaces the engine's page.
void WatchdogRun::lost_some_seconds_after_a_crash(fixtures::Attempt& attempt) {
    fixtures::StallWatch stalls;
    open(origin + "/");
    running.app().manage(std::make_shared<host::EngineChild>(
        start_standin(port, {{"KELVO_STANDIN_EXIT_AFTER_MS", "3000"}})));
    const auto started = Clock::now();
    start_watchdog();
    // Healthy at once, the engine must be seen so before it ends 3 s after its start.
    ASSERT_TRUE(eventually([&] {
        const EngineStatus now = status();
        return now == EngineStatus::Lost || now == EngineStatus::Failed;
    }));
    if (status() == EngineStatus::Failed) {
        stalls.too_slow_beyond(attempt, 2000ms);
    }
    ASSERT_EQ(status(), EngineStatus::Lost);
    const auto lost_after_crash = Clock::now() - started - 3s;
    EXPECT_GE(lost_after_crash, 3500ms);
    if (lost_after_crash > 7500ms) {
        stalls.too_slow_beyond(attempt, 1500ms);
    }
    EXPECT_LE(lost_after_crash, 7500ms);
    EXPECT_TRUE(wait_for_url(running, "main", local("engine-lost.html")));
    // About 2 s later the thread ends by itself.
    EXPECT_TRUE(eventually([&] { return ended.load(); }, 10s));
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].starts_with("engine Ready after_ms="));
    EXPECT_TRUE(messages[1].starts_with("engine Lost after_ms="));
}

TEST(WatchdogWithStandinInTime, LostSomeSecondsAfterACrash) {
    fixtures::run_again_when_too_slow(
        [](fixtures::Attempt& attempt) { WatchdogRun().lost_some_seconds_after_a_crash(attempt); });
}

// An engine that accepts connections and never answers, while its process runs, is never lost.
TEST_F(WatchdogWithStandin, AnEngineThatAcceptsAndNeverAnswersIsNeverLost) {
    fixtures::LoopbackServer engine(
        {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}"});
    port = engine.port();
    origin = "http://127.0.0.1:" + std::to_string(port);
    open(origin + "/");
    start_watchdog();
    ASSERT_TRUE(eventually([&] { return status() == EngineStatus::Ready; }));
    engine.set_script({std::nullopt});
    // Each check takes 2 s of waiting and the 1.5 s receive limit: four checks in about 14 s.
    ASSERT_TRUE(engine.wait_for_connections(5, 30s));
    EXPECT_EQ(status(), EngineStatus::Ready);
    EXPECT_EQ(host::test_support::shown(running, "main"), origin + "/");
}

// The poller against the stand-in: the items and the tooltip follow the engine's control state as
// pause and resume requests change it, and the engine's start-up and end.
TEST(TrayPollerWithStandin, FollowsTheEnginesState) {
    shell::test_support::RunningApp running{shell::AppBuilder(),
                                            shell::test_support::context_with()};
    auto& app = running.app();
    auto pause = shell::MenuItem::create(app, "pause", "pause", false).value();
    auto resume = shell::MenuItem::create(app, "resume", "resume", false).value();
    auto tray = shell::TrayIconBuilder("tray")
                    .tooltip(tray_tooltip(TrayStatus::Waiting))
                    .menu(shell::Menu::create(app, {pause, resume}).value())
                    .build(app)
                    .value();
    const std::uint16_t port = fixtures::unused_loopback_port();
    TrayStatusPoller poller(*find_tray_poller_state(app, "tray", port));
    auto seen = [&] {
        return std::tuple(pause.is_enabled().value(), resume.is_enabled().value(),
                          tray.tooltip().value().value_or(""));
    };

    // Not listening yet.
    poller.poll();
    EXPECT_EQ(seen(), std::tuple(false, false, tray_tooltip(TrayStatus::Waiting)));

    auto engine = std::make_optional(start_standin(port, {{"KELVO_STANDIN_STATE", "paused"}}));
    ASSERT_TRUE(eventually([&] {
        poller.poll();
        return resume.is_enabled().value();
    }));
    EXPECT_EQ(seen(), std::tuple(false, true, tray_tooltip(TrayStatus::Paused)));

    post_engine_control(port, "/control/resume");
    poller.poll();
    EXPECT_EQ(seen(), std::tuple(true, false, tray_tooltip(TrayStatus::Scanning)));

    post_engine_control(port, "/control/pause");
    poller.poll();
    EXPECT_EQ(seen(), std::tuple(false, true, tray_tooltip(TrayStatus::Paused)));

    // The engine ends (its standard input closes).
    engine.reset();
    ASSERT_TRUE(eventually([&] {
        poller.poll();
        return !resume.is_enabled().value();
    }));
    EXPECT_EQ(seen(), std::tuple(false, false, tray_tooltip(TrayStatus::Waiting)));
}

}  // namespace
}  // namespace kelvo::engine
