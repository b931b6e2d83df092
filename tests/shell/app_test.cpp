// The application's run: setup, run events, exit codes, facilities and managed state.
#include "shell/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace kelvo::shell {
namespace {

using test_support::context_with;
using test_support::kDeadline;
using test_support::quiet_options;
using test_support::RunningApp;
using test_support::window_config;
using ::testing::ElementsAre;

// A log that the main thread and the test both write.
class Log {
public:
    // Both methods take the same mutex, so appends from hook callbacks and the test cannot
    // interleave badly; lines() returns a copy made under the lock, so callers compare a stable
    // snapshot.
    void add(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Gives the strings the expected lists compare against. An ExitRequested with no code prints
// "none", as when the last window closes, while an Exit without a code prints -1; "?" covers a
// kind outside the three cases.
std::string describe(const RunEvent& event) {
    switch (event.kind()) {
        case RunEvent::Kind::Ready:
            return "ready";
        case RunEvent::Kind::ExitRequested:
            return "exit-requested " +
                   (event.exit_code() ? std::to_string(*event.exit_code()) : std::string("none"));
        case RunEvent::Kind::Exit:
            return "exit " + std::to_string(event.exit_code().value_or(-1));
    }
    return "?";
}

// Logs one line per hook, prefixed with its name, so the order across several facilities and the
// host handler shows in a single log; of the window events, only CloseRequested is recorded.
class RecordingFacility : public Facility {
public:
    RecordingFacility(std::string name, Log& log) : m_name(std::move(name)), m_log(log) {}
    std::string_view name() const override { return m_name; }
    Result<void> on_build(AppHandle&) override {
        m_log.add(m_name + " build");
        return {};
    }
    void on_window_created(Window& window) override {
        m_log.add(m_name + " window " + window.label());
    }
    void on_window_event(Window& window, const WindowEvent& event) override {
        if (event.kind() == WindowEvent::Kind::CloseRequested) {
            m_log.add(m_name + " close-requested " + window.label());
        }
    }
    void on_run_event(AppHandle&, const RunEvent& event) override {
        m_log.add(m_name + " " + describe(event));
    }
    void on_exit_begins(AppHandle&) override { m_log.add(m_name + " exit-begins"); }

private:
    std::string m_name;
    Log& m_log;
};

// Runs an application on the calling thread with a headless backend.
int run_here(AppBuilder& builder, config::ShellContext config, const RunEventHandler& handler) {
    // The backend is set before build because a build without one fails. On a failed build the
    // test is marked failed and -1 is returned instead of running.
    builder.backend(std::make_shared<headless::HeadlessBackend>(quiet_options()));
    auto app = builder.build(std::move(config));
    if (!app) {
        ADD_FAILURE() << app.error();
        return -1;
    }
    // run_return runs the loop on this thread and returns the exit code only after the run has
    // ended.
    return app->run_return(handler);
}

// Each hook reaches the facilities in registration order, and only then does the host handler see
// the same run event. exit-begins is a facility hook, so no "host exit-begins" line appears.
TEST(AppRun, RunEventsComeInOrderAndFacilitiesSeeThemFirst) {
    Log log;
    AppBuilder builder;
    builder.facility(std::make_shared<RecordingFacility>("single-instance", log))
        .facility(std::make_shared<RecordingFacility>("window-state", log))
        .setup([&](AppHandle& app) -> Result<void> {
            // to_string of the bool gives "1", so the expected line shows that setup runs on the
            // main thread.
            log.add("setup main-thread=" + std::to_string(app.is_main_thread()));
            // An exit asked for inside setup is not acted on at once: Ready is still delivered
            // first, and only then does ExitRequested 7 follow.
            app.exit(7);
            return {};
        });
    // Of the two windows, only splash is passed true, and only splash gets window-created lines
    // before setup.
    auto config = context_with({window_config("main", false), window_config("splash", true)});
    int code = run_here(builder, std::move(config), [&](AppHandle&, const RunEvent& event) {
        log.add("host " + describe(event));
    });

    EXPECT_EQ(code, 7);
    EXPECT_THAT(log.lines(),
                ElementsAre("single-instance build", "window-state build",
                            // only windows marked for creation at start exist before setup
                            "single-instance window splash", "window-state window splash",
                            "setup main-thread=1",  //
                            "single-instance ready", "window-state ready", "host ready",
                            "single-instance exit-requested 7", "window-state exit-requested 7",
                            "host exit-requested 7",  //
                            "single-instance exit-begins", "window-state exit-begins",
                            "single-instance exit 7", "window-state exit 7", "host exit 7"));
}

TEST(AppRun, ExitCodesAndRefusedExitRequests) {
    struct Case {
        const char* name;
        std::vector<int> requests;  // exit codes asked for, one after the other
        int refusals;               // how many exit requests the host refuses first
        int expected_code;
        std::vector<std::string> expected_events;
    };
    // Trace of "first refused": setup asks for 4 and then 2. The host refuses the first request
    // (refusals 1 to 0) and accepts the second, so exit-begins appears once, after "exit-requested
    // 2", and the code is 2.
    const Case cases[] = {
        {"zero", {0}, 0, 0, {"ready", "exit-requested 0", "exit-begins", "exit 0"}},
        {"nonzero", {3}, 0, 3, {"ready", "exit-requested 3", "exit-begins", "exit 3"}},
        {"first refused",
         {4, 2},
         1,
         2,
         {"ready", "exit-requested 4", "exit-requested 2", "exit-begins", "exit 2"}},
    };
    // Told once an exit request has gone through, not for one that was refused.
    class ExitWatch : public Facility {
    public:
        explicit ExitWatch(std::vector<std::string>& events) : m_events(events) {}
        std::string_view name() const override { return "exit-watch"; }
        // It writes into the same vector as the host handler, so "exit-begins" shows where the
        // facility hook falls among the run events.
        void on_exit_begins(AppHandle&) override { m_events.push_back("exit-begins"); }

    private:
        std::vector<std::string>& m_events;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> events;
        // A per-case copy that the handler counts down, so each case starts from its own number of
        // refusals.
        int refusals = c.refusals;
        AppBuilder builder;
        builder.facility(std::make_shared<ExitWatch>(events));
        builder.setup([&](AppHandle& app) -> Result<void> {
            // The requests are made back to back, and each becomes its own ExitRequested event
            // after Ready.
            for (int code : c.requests) {
                app.exit(code);
            }
            return {};
        });
        int code = run_here(builder, context_with(), [&](AppHandle&, const RunEvent& event) {
            events.push_back(describe(event));
            if (event.kind() == RunEvent::Kind::ExitRequested && refusals > 0) {
                --refusals;
                // A refused request keeps the loop running, and the next queued request is offered
                // to the handler in turn.
                event.prevent_exit();
            }
        });
        EXPECT_EQ(code, c.expected_code);
        EXPECT_EQ(events, c.expected_events);
    }
}

// A failing setup hook makes run_return throw Panic, with the hook's error behind two prefixes,
// and no run event is delivered.
TEST(AppRun, AFailedSetupEndsTheProgramWithTheShellsPanic) {
    std::vector<std::string> events;
    AppBuilder builder;
    builder.setup(
        [](AppHandle&) -> Result<void> { return fail("the main window is not configured"); });
    builder.backend(std::make_shared<headless::HeadlessBackend>(quiet_options()));
    auto app = builder.build(context_with());
    // The build succeeds, because the setup hook only runs inside run_return.
    ASSERT_TRUE(app.ok());
    try {
        (void)app->run_return(
            [&](AppHandle&, const RunEvent& event) { events.push_back(describe(event)); });
        FAIL() << "a failed setup must not return";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message(),
                  "Failed to setup app: error encountered during setup hook: the main window is "
                  "not configured");
    }
    EXPECT_TRUE(events.empty()) << "no run event follows a failed setup";
}

// In the first block, a facility's on_build error becomes the build error text unchanged. The
// second block gives no backend yet gets the duplicate-label error, so the window labels are
// checked before the backend.
TEST(AppRun, ABuildFailsWithTheFacilitysErrorOrABadConfiguration) {
    class Refusing : public Facility {
    public:
        std::string_view name() const override { return "refusing"; }
        Result<void> on_build(AppHandle&) override { return fail("another instance runs"); }
    };
    {
        AppBuilder builder;
        builder.facility(std::make_shared<Refusing>());
        builder.backend(std::make_shared<headless::HeadlessBackend>(quiet_options()));
        auto app = builder.build(context_with());
        ASSERT_FALSE(app.ok());
        EXPECT_EQ(app.error(), "another instance runs");
    }
    {
        auto config = context_with({window_config("main"), window_config("main")});
        auto app = AppBuilder().build(std::move(config));
        ASSERT_FALSE(app.ok());
        EXPECT_EQ(app.error(), "the window label `main` is configured more than once");
    }
}

// built staying 0 shows that the missing backend is detected before any facility's on_build is
// called.
TEST(AppRun, ABuildWithoutABackendFailsBeforeAnyFacilityRuns) {
    // The shell's core links no backend: a program that names none gets an error, not some
    // window backend of the build's choosing.
    class Counting : public Facility {
    public:
        std::string_view name() const override { return "counting"; }
        Result<void> on_build(AppHandle&) override {
            ++built;
            return {};
        }
        // Public so that the test can read afterwards how many times on_build ran.
        int built = 0;
    };
    auto facility = std::make_shared<Counting>();
    AppBuilder builder;
    builder.facility(facility);
    auto app = builder.build(context_with({window_config("main")}));
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error(), "the application was given no backend to run on");
    EXPECT_EQ(facility->built, 0);
}

TEST(AppRun, ClosingTheLastWindowAsksToExitWithoutACode) {
    std::vector<std::string> events;
    auto config = context_with({window_config("main")});
    RunningApp running(AppBuilder(), std::move(config), [&](AppHandle&, const RunEvent& event) {
        events.push_back(describe(event));
    });
    // user_close closes "main" as a user would. As it is the only window, an exit is requested
    // without a code, and the run ends with 0.
    ASSERT_TRUE(running.backend->user_close("main").ok());
    EXPECT_EQ(running.wait_exit(), 0);
    EXPECT_THAT(events, ElementsAre("ready", "exit-requested none", "exit 0"));
}

TEST(AppRun, ATerminationSignalAsksToExitWithZero) {
#ifdef _WIN32
    // Windows asks through the console's Ctrl+C and Ctrl+Break events, which reach every
    // process on the console, the test runner included; no test can raise one safely.
    GTEST_SKIP() << "console control events cannot be raised from inside a test";
#endif
    std::vector<std::string> events;
    headless::HeadlessOptions options;
    // Turned on so that the raised SIGTERM is caught and turned into an exit request; left
    // uncaught, its default action would end the test process.
    options.catch_termination_signals = true;
    AppBuilder builder;
    builder.setup([](AppHandle&) -> Result<void> {
        // The loop holds the signals from before setup on.
        std::raise(SIGTERM);
        return {};
    });
    builder.backend(std::make_shared<headless::HeadlessBackend>(options));
    auto app = builder.build(context_with());
    ASSERT_TRUE(app.ok());
    int code = app->run_return(
        [&](AppHandle&, const RunEvent& event) { events.push_back(describe(event)); });
    EXPECT_EQ(code, 0);
    EXPECT_THAT(events, ElementsAre("ready", "exit-requested 0", "exit 0"));
}

// A plain value type that serves as managed state, looked up by its type.
struct EngineRecord {
    int port = 0;
};

// manage takes one value per type: the first succeeds and a second of the same type is refused.
// try_state works from another thread, returns nullptr for a type that was never managed, and the
// state is freed when the run ends.
TEST(AppRun, ManagedStateIsSharedWithWorkersAndReleasedAtTheEnd) {
    auto record = std::make_shared<EngineRecord>(EngineRecord{4310});
    std::weak_ptr<EngineRecord> watch = record;
    AppBuilder builder;
    builder.setup([&](AppHandle& app) -> Result<void> {
        // record is moved in, so from here on the weak_ptr watch is the only way to tell whether
        // it has been freed.
        EXPECT_TRUE(app.manage(std::move(record)));
        // Refused, so the later lookup still finds port 4310 rather than 1.
        EXPECT_FALSE(app.manage(EngineRecord{1}));
        return {};
    });
    RunningApp running(std::move(builder), context_with());
    // From the test's own thread, as a worker would.
    auto found = running.app().try_state<EngineRecord>();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->port, 4310);
    EXPECT_EQ(running.app().try_state<std::string>(), nullptr);
    // Drops the test's own reference, so that watch can expire only if the app has released its
    // copy.
    found.reset();
    running.app().exit(0);
    EXPECT_EQ(running.wait_exit(), 0);
    EXPECT_TRUE(watch.expired()) << "the run's end releases the managed state";
}

// The timer is scheduled first with a 30 ms delay and the task second with none. Both run on the
// main thread after setup returns, the task before the timer. The timer's exit(0) ends the run.
TEST(AppRun, WorkIsRunOnTheMainThreadInOrder) {
    std::vector<std::string> order;
    AppBuilder builder;
    builder.setup([&](AppHandle& app) -> Result<void> {
        EXPECT_TRUE(app.run_on_main_thread_after(std::chrono::milliseconds(30),
                                                 [&order, app] {
                                                     order.push_back("timer");
                                                     app.exit(0);
                                                 })
                        .ok());
        EXPECT_TRUE(app.run_on_main_thread([&order, app] {
                           order.push_back(app.is_main_thread() ? "task on main"
                                                                : "task elsewhere");
                       })
                        .ok());
        order.push_back("setup");
        return {};
    });
    // No host handler is given, so the order vector holds only setup's and the scheduled work's
    // entries.
    EXPECT_EQ(run_here(builder, context_with(), nullptr), 0);
    EXPECT_THAT(order, ElementsAre("setup", "task on main", "timer"));
}

// A worker asks for the window's size while the main thread is busy in the Exit handler. The call
// must fail with an error, because the handler joins the worker and would never return if the call
// waited. Window calls still fail after run_return.
TEST(AppRun, HandlesFailInsteadOfWaitingOnceTheLoopHasEnded) {
    // A worker that uses a window while the exit handling holds the main thread must not hang:
    // the exit handling of the program waits for such workers.
    std::optional<Window> main_window;
    std::string worker_error;
    auto config = context_with({window_config("main")});
    AppBuilder builder;
    builder.setup([&](AppHandle& app) -> Result<void> {
        main_window = app.get_window("main");
        app.exit(0);
        return {};
    });
    int code = run_here(builder, std::move(config), [&](AppHandle&, const RunEvent& event) {
        if (event.kind() != RunEvent::Kind::Exit) {
            return;
        }
        // Joined inside the handler: if inner_size waited for the main thread, this join would
        // block the run for ever.
        std::thread worker([&] {
            auto size = main_window->inner_size();
            worker_error = size.ok() ? "answered" : size.error();
        });
        worker.join();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(worker_error, "the application's event loop is not running");
    auto after = main_window->hide();
    ASSERT_FALSE(after.ok());
}

TEST(AppRun, ACallQueuedAsTheLoopEndsReturnsInsteadOfWaiting) {
    // The worker's call is queued while the exit request is being handled; the loop then ends
    // without running it. The worker must get an error, not wait for ever.
    std::optional<Window> main_window;
    // Set by the worker just before it calls show, so that the handler knows the thread has
    // started.
    std::atomic<bool> calling{false};
    std::promise<Result<void>> outcome;
    std::thread worker;
    AppBuilder builder;
    builder.setup([&](AppHandle& app) -> Result<void> {
        main_window = app.get_window("main");
        app.exit(0);
        return {};
    });
    int code = run_here(builder, context_with({window_config("main")}),
                        [&](AppHandle&, const RunEvent& event) {
                            if (event.kind() != RunEvent::Kind::ExitRequested) {
                                return;
                            }
                            worker = std::thread([&] {
                                // This only proves that the worker has started, not that its call
                                // is queued, hence the sleep afterwards.
                                calling = true;
                                outcome.set_value(main_window->show());
                            });
                            while (!calling) {
                                std::this_thread::yield();
                            }
                            // Give the worker time to queue its call behind this event.
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        });
    EXPECT_EQ(code, 0);
    auto result = outcome.get_future();
    // If no result arrives within kDeadline, the worker is detached, so that the test fails
    // instead of blocking for ever in join.
    if (result.wait_for(kDeadline) != std::future_status::ready) {
        worker.detach();
        FAIL() << "the worker still waits";
    }
    worker.join();
    auto shown = result.get();
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), "the application's event loop is not running");
}

}  // namespace
}  // namespace kelvo::shell
