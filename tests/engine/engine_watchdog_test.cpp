#include "engine/engine_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/exe_path.h"
#include "platform/process.h"
#include "tests/host/host_log_capture.h"
#include "tests/host/stepping_clock.h"
#include "tests/host/window_watch.h"
#include "tests/shell/harness.h"

namespace kelvo::engine {
namespace {

using namespace std::chrono_literals;
using host::EngineStatus;
using host::test_support::HostLogCapture;
using host::test_support::NavigationLog;
using host::test_support::SteppingClock;
using host::test_support::wait_for_url;
using shell::test_support::context_with;
using shell::test_support::RunningApp;
using shell::test_support::window_config;

constexpr std::uint16_t kPort = 47011;
const std::string kEngineOrigin = "http://127.0.0.1:47011";

// A probe that answers from a script: each step first moves the clock on by the probe's own
// duration, then answers; after the last step the last answer repeats.
struct ProbeStep {
    ProbeResult result;
    std::chrono::nanoseconds takes{0};
};

class ScriptedProbe {
public:
    ScriptedProbe(SteppingClock& clock, std::vector<ProbeStep> steps)
        : m_clock(clock), m_steps(std::move(steps)) {}

    ProbeResult operator()(std::uint16_t port) {
        EXPECT_EQ(port, kPort);
        starts.push_back(m_clock.elapsed());
        const ProbeStep& step = m_steps[std::min(starts.size(), m_steps.size()) - 1];
        m_clock.advance(step.takes);
        return step.result;
    }

    // When each probe began, as time since the clock's start.
    std::vector<std::chrono::nanoseconds> starts;

private:
    SteppingClock& m_clock;
    std::vector<ProbeStep> m_steps;
};

// The test executable itself as an engine process: one that ends at once, or one that runs until
// it is ended.
platform::Process spawn_self(bool keep_running) {
    platform::ProcessOptions options;
    options.program = platform::executable_path().value();
    options.arguments = {keep_running ? "--gtest_filter=EngineChildStandIn.DISABLED_RunsLong"
                                      : "--gtest_filter=NoSuchTest.None",
                         "--gtest_also_run_disabled_tests"};
    options.working_folder = options.program.parent_path();
    auto process = platform::spawn_process(options);
    if (!process.ok()) {
        throw std::runtime_error("cannot start the stand-in process: " + process.error());
    }
    return std::move(process).value();
}

TEST(EngineChildStandIn, DISABLED_RunsLong) {
    std::this_thread::sleep_for(60s);
}

class EngineWatchdog : public ::testing::Test {
protected:
    EngineWatchdog() {
        running.backend->set_loader([](const shell::headless::PageRequest&) {
            return shell::headless::PageResponse::page(200);
        });
        shell_state = std::make_shared<host::ShellState>("https://app.example", kEngineOrigin);
        running.app().manage(shell_state);
    }

    shell::Window main_window() { return *running.app().get_window("main"); }
    std::string local(const std::string& page) {
        return host::test_support::local_page_url(running, page);
    }
    void open(const std::string& url) {
        ASSERT_TRUE(host::test_support::open_in_main(running, url));
    }

    EngineStatus status() { return *shell_state->engine_status.lock(); }

    EngineWatchdogState state(ScriptedProbe& probe) {
        EngineWatchdogState s{main_window(), kEngineOrigin, flag, kPort};
        s.clock = &clock;
        s.probe = [&probe](std::uint16_t port) { return probe(port); };
        return s;
    }

    HostLogCapture log;
    NavigationLog navigations;
    RunningApp running{navigations.builder(), context_with()};
    std::shared_ptr<host::ShellState> shell_state;
    std::shared_ptr<host::RunningFlag> flag = std::make_shared<host::RunningFlag>();
    SteppingClock clock;
};

TEST_F(EngineWatchdog, HealthyAtOnceIsReadyAndLeavesTheScannerStartingPage) {
    open(local("scanner-starting.html"));
    ScriptedProbe probe(clock, {{ProbeResult::Healthy, 3ms}});
    // Quit during the first wait of the watch phase.
    clock.on_sleep = [&] { flag->store(false); };
    engine_watchdog(state(probe));

    EXPECT_EQ(status(), EngineStatus::Ready);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"engine Ready after_ms=3"});
    EXPECT_TRUE(wait_for_url(running, "main", kEngineOrigin + "/"));
    // One probe; the thread ended at the first look at the flag after one 200 ms sleep.
    EXPECT_EQ(probe.starts.size(), 1u);
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{200ms});
}

// The workers' stop cuts a sleep short in either phase: the thread ends there, with the flag still
// set, recording and logging nothing more and leaving the window alone.
TEST_F(EngineWatchdog, ASleepCutShortEndsItInEitherPhaseWithoutAnotherRecord) {
    struct Case {
        const char* name;
        ProbeResult answer;
        std::vector<std::string> lines;
        EngineStatus status;
    };
    const Case cases[] = {
        {"start-up", ProbeResult::Unreachable, {}, EngineStatus::Starting},
        {"watch", ProbeResult::Healthy, {"engine Ready after_ms=0"}, EngineStatus::Ready},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteppingClock stopping;
        open(local("offline.html"));
        *shell_state->engine_status.lock() = EngineStatus::Starting;
        HostLogCapture case_log;
        const std::size_t before = navigations.size();
        ScriptedProbe probe(stopping, {{c.answer}});
        stopping.on_sleep = [&] {
            const std::size_t sleeps = stopping.sleeps().size();
            if (sleeps == 3) {
                stopping.stop();
            } else if (sleeps == 100) {
                flag->store(false);  // a watchdog that went on after the stop ends all the same
            }
        };
        EngineWatchdogState s = state(probe);
        s.clock = &stopping;
        engine_watchdog(std::move(s));
        EXPECT_TRUE(flag->load());
        EXPECT_EQ(stopping.sleeps().size(), 3u);
        EXPECT_EQ(status(), c.status);
        EXPECT_EQ(case_log.messages(), c.lines);
        EXPECT_EQ(navigations.since(running, before), std::vector<std::string>{});
    }
}

TEST_F(EngineWatchdog, ReadyOrFailedLeaveOtherPagesAlone) {
    for (bool healthy : {true, false}) {
        SCOPED_TRACE(healthy);
        open(local("offline.html"));
        *shell_state->engine_status.lock() = EngineStatus::Starting;
        const std::size_t before = navigations.size();
        ScriptedProbe probe(clock, {{healthy ? ProbeResult::Healthy : ProbeResult::Unreachable}});
        flag->store(false);
        engine_watchdog(state(probe));
        EXPECT_EQ(status(), healthy ? EngineStatus::Ready : EngineStatus::Failed);
        EXPECT_EQ(navigations.since(running, before), std::vector<std::string>{});
    }
}

// The start-up deadline is read before each probe: a probe that begins 1 ns before it still runs,
// and its late healthy answer still makes the engine ready; at the deadline itself the engine
// has failed without a further probe.
TEST_F(EngineWatchdog, StartupDeadlineIsComparedBeforeEachProbe) {
    open(local("scanner-starting.html"));
    {
        // 9.8 s - 1 ns, then the 200 ms pause: the second probe starts 1 ns before 10 s.
        ScriptedProbe probe(clock,
                            {{ProbeResult::Unhealthy, 9800ms - 1ns}, {ProbeResult::Healthy, 1s}});
        flag->store(false);
        engine_watchdog(state(probe));
        ASSERT_EQ(probe.starts.size(), 2u);
        EXPECT_EQ(probe.starts[1], 10s - 1ns);
        EXPECT_EQ(status(), EngineStatus::Ready);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"engine Ready after_ms=10999"});
        EXPECT_TRUE(wait_for_url(running, "main", kEngineOrigin + "/"));
    }
}

TEST_F(EngineWatchdog, FailedAtTheDeadlineShowsEngineFailedAndTellsWhetherTheChildExited) {
    struct Case {
        const char* name;
        int child;  // 0 none registered, 1 running, 2 ended
        const char* line;
    };
    // Each case runs in an application of its own, since `EngineChild` is registered once.
    for (const Case& c : {Case{"no child", 0, "engine failed child_exited=false"},
                          Case{"child running", 1, "engine failed child_exited=false"},
                          Case{"child ended", 2, "engine failed child_exited=true"}}) {
        SCOPED_TRACE(c.name);
        HostLogCapture case_log;
        RunningApp app{shell::AppBuilder(), context_with({window_config("main")})};
        auto shell_state_here =
            std::make_shared<host::ShellState>("https://app.example", kEngineOrigin);
        app.app().manage(shell_state_here);
        if (c.child != 0) {
            platform::Process process = spawn_self(c.child == 1);
            app.app().manage(std::make_shared<host::EngineChild>(std::move(process)));
        }
        auto window = *app.app().get_window("main");
        auto starting = url::Url::parse(app.app().local_page_origin() + "/scanner-starting.html");
        ASSERT_TRUE(window.navigate(*starting).ok());
        ASSERT_TRUE(wait_for_url(app, "main", starting->href()));
        if (c.child == 2) {
            // The child ends at once; the watchdog must see it ended by the deadline.
            bool ended = false;
            for (int i = 0; i < 2000 && !ended; ++i) {
                std::this_thread::sleep_for(10ms);
                ended = engine_child_exited(app.app());
            }
            ASSERT_TRUE(ended);
        }

        SteppingClock case_clock;
        ScriptedProbe probe(case_clock, {{ProbeResult::Unreachable, 9800ms}});
        EngineWatchdogState s{window, kEngineOrigin, flag, kPort};
        s.clock = &case_clock;
        s.probe = [&probe](std::uint16_t port) { return probe(port); };
        engine_watchdog(std::move(s));

        // Probe at 0, pause to exactly 10 s: failed without a second probe.
        EXPECT_EQ(probe.starts.size(), 1u);
        EXPECT_EQ(*shell_state_here->engine_status.lock(), EngineStatus::Failed);
        EXPECT_EQ(case_log.messages(),
                  (std::vector<std::string>{"engine Failed after_ms=10000", c.line}));
        EXPECT_TRUE(
            wait_for_url(app, "main", app.app().local_page_origin() + "/engine-failed.html"));
        if (c.child == 1) {
            auto child = app.app().try_state<host::EngineChild>();
            auto lock = child->process.lock();
            (void)(*lock)->terminate();
            (void)(*lock)->wait();
        }
    }
}

TEST_F(EngineWatchdog, StartupProbesFollowEachOtherAfter200ms) {
    ScriptedProbe probe(clock, {{ProbeResult::Unreachable, 50ms},
                                {ProbeResult::Unhealthy, 0ms},
                                {ProbeResult::Healthy, 0ms}});
    flag->store(false);  // not read during start-up
    engine_watchdog(state(probe));
    EXPECT_EQ(probe.starts, (std::vector<std::chrono::nanoseconds>{0ms, 250ms, 450ms}));
    EXPECT_EQ(status(), EngineStatus::Ready);
    // After `Ready` the cleared flag ends the thread at the first step of the first wait.
    EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{200ms, 200ms}));
}

// Watch phase: one check per 2 s (the wait counted from the end of the previous check), loss at
// the third consecutive failed check when nothing listens, engine-lost.html only on the engine's
// origin, then one more 2 s wait and the end.
TEST_F(EngineWatchdog, LostAtTheThirdConsecutiveUnreachableCheck) {
    for (bool on_engine : {true, false}) {
        SCOPED_TRACE(on_engine);
        HostLogCapture case_log;
        *shell_state->engine_status.lock() = EngineStatus::Starting;
        open(on_engine ? kEngineOrigin + "/scan?x=1" : local("offline.html"));
        SteppingClock case_clock;
        ScriptedProbe probe(case_clock, {{ProbeResult::Healthy, 0ms},
                                         {ProbeResult::Unreachable, 100ms},
                                         {ProbeResult::Unreachable, 100ms},
                                         {ProbeResult::Unreachable, 100ms},
                                         {ProbeResult::Healthy, 0ms}});
        const std::size_t before = navigations.size();
        EngineWatchdogState s = state(probe);
        s.clock = &case_clock;
        flag->store(true);
        engine_watchdog(std::move(s));

        EXPECT_EQ(probe.starts, (std::vector<std::chrono::nanoseconds>{0ms, 2s, 4100ms, 6200ms}));
        EXPECT_EQ(status(), EngineStatus::Lost);
        EXPECT_EQ(case_log.messages(), (std::vector<std::string>{"engine Ready after_ms=0",
                                                                 "engine Lost after_ms=6300"}));
        // Three waits of 10 sleeps before the checks, and the final wait.
        EXPECT_EQ(case_clock.sleeps().size(), 40u);
        EXPECT_EQ(case_clock.elapsed(), 8300ms);
        if (on_engine) {
            EXPECT_TRUE(wait_for_url(running, "main", local("engine-lost.html")));
        } else {
            EXPECT_EQ(navigations.since(running, before), std::vector<std::string>{});
        }
    }
}

TEST_F(EngineWatchdog, AHealthyCheckResetsTheFailureCount) {
    ScriptedProbe probe(clock, {{ProbeResult::Healthy},
                                {ProbeResult::Unreachable},
                                {ProbeResult::Unreachable},
                                {ProbeResult::Healthy},
                                {ProbeResult::Unreachable},
                                {ProbeResult::Unreachable},
                                {ProbeResult::Unreachable}});
    engine_watchdog(state(probe));
    EXPECT_EQ(probe.starts.size(), 7u);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"engine Ready after_ms=0", "engine Lost after_ms=12000"}));
}

// An engine that accepts and never answers healthily is lost only once its process has exited.
TEST_F(EngineWatchdog, UnhealthyIsLostOnlyWhenTheChildExited) {
    {
        ScriptedProbe probe(clock, {{ProbeResult::Healthy}, {ProbeResult::Unhealthy}});
        // No `EngineChild` registered: it counts as not exited. Quit after 20 checks.
        clock.on_sleep = [&] {
            if (probe.starts.size() > 20) {
                flag->store(false);
            }
        };
        engine_watchdog(state(probe));
        EXPECT_EQ(status(), EngineStatus::Ready);
        EXPECT_EQ(probe.starts.size(), 21u);
    }
    {
        // Once the slot is empty (the child was taken out), the third failed check is a loss.
        HostLogCapture case_log;
        RunningApp app{shell::AppBuilder(), context_with({window_config("main")})};
        auto here = std::make_shared<host::ShellState>("https://app.example", kEngineOrigin);
        app.app().manage(here);
        auto child = std::make_shared<host::EngineChild>(spawn_self(false));
        app.app().manage(child);
        (void)child->process.lock()->value().wait();
        child->process.lock()->reset();

        SteppingClock case_clock;
        ScriptedProbe probe(case_clock, {{ProbeResult::Healthy}, {ProbeResult::Unhealthy}});
        EngineWatchdogState s{*app.app().get_window("main"), kEngineOrigin,
                              std::make_shared<host::RunningFlag>(), kPort};
        s.clock = &case_clock;
        s.probe = [&probe](std::uint16_t port) { return probe(port); };
        engine_watchdog(std::move(s));
        EXPECT_EQ(*here->engine_status.lock(), EngineStatus::Lost);
        EXPECT_EQ(probe.starts.size(), 4u);
    }
}

TEST_F(EngineWatchdog, QuitDuringAWaitEndsAtTheNextLookWithoutAProbe) {
    ScriptedProbe probe(clock, {{ProbeResult::Healthy}});
    int sleeps = 0;
    clock.on_sleep = [&] {
        if (++sleeps == 15) {  // the fifth sleep of the second wait
            flag->store(false);
        }
    };
    engine_watchdog(state(probe));
    EXPECT_EQ(probe.starts.size(), 2u);
    EXPECT_EQ(clock.sleeps().size(), 15u);
}

TEST_F(EngineWatchdog, AfterFailedALaterHealthyEngineChangesNothing) {
    ScriptedProbe probe(clock, {{ProbeResult::Unreachable, 10s}, {ProbeResult::Healthy}});
    engine_watchdog(state(probe));
    EXPECT_EQ(probe.starts.size(), 1u);
    EXPECT_EQ(status(), EngineStatus::Failed);
}

TEST_F(EngineWatchdog, RecordEngineStatusLogsEvenWhenItCannotStore) {
    // Whole milliseconds, truncated.
    clock.advance(1999999ns);
    record_engine_status(running.app(), SteppingClock::kStart, EngineStatus::Ready, clock);
    EXPECT_EQ(status(), EngineStatus::Ready);

    // A poisoned lock: the line is written, the status not stored.
    try {
        auto lock = shell_state->engine_status.lock();
        throw std::runtime_error("fails while holding the lock");
    } catch (const std::runtime_error&) {
    }
    record_engine_status(running.app(), SteppingClock::kStart, EngineStatus::Lost, clock);
    EXPECT_EQ(status(), EngineStatus::Ready);

    // No `ShellState` at all.
    RunningApp bare{shell::AppBuilder(), context_with()};
    record_engine_status(bare.app(), SteppingClock::kStart, EngineStatus::Failed, clock);

    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"engine Ready after_ms=1", "engine Lost after_ms=1",
                                        "engine Failed after_ms=1"}));
}

TEST_F(EngineWatchdog, EngineChildExitedAnswersByTheSlot) {
    // Not registered.
    EXPECT_FALSE(engine_child_exited(running.app()));
    auto child = std::make_shared<host::EngineChild>(spawn_self(true));
    running.app().manage(child);
    EXPECT_FALSE(engine_child_exited(running.app()));
    // Ended: true (and stays true).
    ASSERT_TRUE(child->process.lock()->value().terminate().ok());
    bool ended = false;
    for (int i = 0; i < 2000 && !ended; ++i) {
        std::this_thread::sleep_for(10ms);
        ended = engine_child_exited(running.app());
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(engine_child_exited(running.app()));
    // Taken out at exit.
    child->process.lock()->reset();
    EXPECT_TRUE(engine_child_exited(running.app()));
    // Poisoned.
    try {
        auto lock = child->process.lock();
        throw std::runtime_error("fails while holding the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(engine_child_exited(running.app()));
}

TEST_F(EngineWatchdog, ShowsScannerStartingPageComparesThePathExactly) {
    struct Case {
        std::string url;
        bool expected;
    };
    const std::string origin = running.app().local_page_origin();
    for (const Case& c :
         {Case{origin + "/scanner-starting.html", true},
          Case{origin + "//scanner-starting.html?a=1#b", true},
          Case{origin + "/Scanner-starting.html", false},
          Case{origin + "/scanner-starting.html/", false}, Case{origin + "/starting.html", false},
          Case{kEngineOrigin + "/scanner-starting.html", false}}) {
        SCOPED_TRACE(c.url);
        open(c.url);
        EXPECT_EQ(shows_scanner_starting_page(main_window()), c.expected);
    }
    // A URL that cannot be read.
    running.backend->inject_failure(shell::headless::Operation::Url, "no answer");
    EXPECT_FALSE(shows_scanner_starting_page(main_window()));
    running.backend->clear_failure(shell::headless::Operation::Url);
}

}  // namespace
}  // namespace kelvo::engine
