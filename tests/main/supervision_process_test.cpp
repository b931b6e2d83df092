// The host's worker threads in a real run of kelvo-headless: the engine watchdog against the
// stand-in engine, the tray status poller's requests, and the navigation watcher against an app
// server of the test's own, seen through the host log, the stand-in's events and the app server's
// log of requests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "deadline_race.h"
#include "host_process.h"
#include "system.h"
#include "tests/connectivity/test_http_server.h"

namespace kelvo::fixtures {
namespace {

using namespace std::chrono_literals;

void stop(HostRun& run) {
    ASSERT_TRUE(send_signal(run.pid(), Signal::Terminate));
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the host did not end";
    EXPECT_EQ(status->code, std::optional<int>(0));
}

// Messages of the host log that start with "engine ".
std::vector<std::string> engine_lines(const HostRun& run) {
    std::vector<std::string> lines;
    for (const auto& message : run.host_log_messages()) {
        if (message.starts_with("engine ")) {
            lines.push_back(message);
        }
    }
    return lines;
}

// True when `expected` appear in `entries` in this order, with anything between them.
bool in_order(const std::vector<std::string>& entries, const std::vector<std::string>& expected) {
    std::size_t next = 0;
    for (const auto& entry : entries) {
        if (next < expected.size() && entry == expected[next]) {
            ++next;
        }
    }
    return next == expected.size();
}

// Starts `run`, notes on `start` when its engine listens, and waits for the watchdog's first
// line. False when that line says the start failed because the machine was too slow (noted on
// `attempt`) or when no line came.
bool start_and_wait_for_the_engines_start(HostRun& run, EngineStartWatch& start, Attempt& attempt) {
    run.start();
    start.wait_for_listening(run);
    const bool logged = run.wait_for_log_line("engine ").has_value();
    EXPECT_TRUE(logged) << run.host_log_text();
    if (auto why = start.too_slow(run)) {
        attempt.too_slow(*why);
        return false;
    }
    return logged;
}

class Supervision : public ::testing::Test {
protected:
    static void SetUpTestSuite() { adopt_orphans(); }
};

TEST_F(Supervision, TheWatchdogRecordsReadyAtTheFirstHealthyProbe) {
    run_again_when_too_slow([](Attempt& attempt) {
        HostRun run;
        run.set_variable("KELVO_STANDIN_HEALTHY_AFTER_MS", "1500");
        EngineStartWatch start(1500ms);
        if (!start_and_wait_for_the_engines_start(run, start, attempt)) {
            return;
        }
        auto ready = run.wait_for_log_line("engine Ready after_ms=", 0ms);
        ASSERT_TRUE(ready) << run.host_log_text();
        const long ms = std::stol(ready->substr(std::string("engine Ready after_ms=").size()));
        EXPECT_GE(ms, 1500);
        EXPECT_LT(ms, 10000);
        stop(run);
        EXPECT_EQ(engine_lines(run), std::vector<std::string>{*ready});
    });
}

TEST_F(Supervision, TheWatchdogRecordsFailedAtTheDeadline) {
    HostRun run;
    run.set_variable("KELVO_STANDIN_NEVER_HEALTHY", "1");
    run.start();
    ASSERT_TRUE(run.wait_for_log_line("engine failed child_exited=")) << run.host_log_text();
    auto lines = engine_lines(run);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("engine Failed after_ms=1")) << lines[0];
    EXPECT_EQ(lines[1], "engine failed child_exited=false");
    stop(run);
}

TEST_F(Supervision, TheWatchdogRecordsLostAfterTheEngineCrashed) {
    run_again_when_too_slow([](Attempt& attempt) {
        StallWatch stalls;
        HostRun run;
        run.set_variable("KELVO_STANDIN_EXIT_AFTER_MS", "2500");
        // Healthy at once, it must be seen so before it ends 2.5 s after its start.
        EngineStartWatch start(0ms, 2500ms);
        if (!start_and_wait_for_the_engines_start(run, start, attempt)) {
            return;
        }
        ASSERT_TRUE(run.wait_for_log_line("engine Lost after_ms=")) << run.host_log_text();
        auto lines = engine_lines(run);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[0].starts_with("engine Ready after_ms="));
        const long lost_ms =
            std::stol(lines[1].substr(std::string("engine Lost after_ms=").size()));
        // The crash comes 2.5 s after the engine started (a little after the watchdog did); the
        // loss at the third failed check 4 to 6 s later, plus the probes' own time.
        EXPECT_GE(lost_ms, 2500 + 3500);
        if (lost_ms > 2500 + 8000) {
            stalls.too_slow_beyond(attempt, 2000ms);
        }
        EXPECT_LE(lost_ms, 2500 + 8000);
        stop(run);
    });
}

TEST_F(Supervision, ThePollerAsksForTheControlStateOnceASecond) {
    HostRun run;
    run.start();
    ASSERT_TRUE(wait_until(
        [&] {
            int polls = 0;
            for (const auto& event : run.engine_events()) {
                polls += event == "request GET /control/state" ? 1 : 0;
            }
            return polls >= 3;
        },
        kProcessDeadline));
    stop(run);
}

// The app server of the sequence below: what it answers changes as the test goes, and it keeps
// the request lines it saw with what it answered.
class AppServer {
public:
    enum class Mode {
        // Every request: 503.
        Down,
        // HEAD: 200; GET /: a redirect to /home?tab=1, after which the server is `Failing`.
        UpOnce,
        // HEAD: 503; GET: the connection closes without an answer.
        Failing,
        // HEAD and GET: 200.
        Up,
    };

    AppServer() : m_server([this](const std::string& head) { return answer(head); }) {}

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }
    void set_mode(Mode mode) { m_mode = mode; }

    // "HEAD / 503", "GET /home?tab=1 closed", ... in order.
    std::vector<std::string> log() {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    bool wait_for(const std::string& entry, std::size_t after = 0) {
        return wait_until(
            [&] {
                auto entries = log();
                for (std::size_t i = after; i < entries.size(); ++i) {
                    if (entries[i] == entry) {
                        return true;
                    }
                }
                return false;
            },
            kProcessDeadline);
    }

private:
    test_server::Answer answer(const std::string& head) {
        const std::string line = head.substr(0, head.find(" HTTP/"));
        const bool is_head = line.starts_with("HEAD ");
        test_server::Answer reply;
        std::string outcome;
        switch (m_mode.load()) {
            case Mode::Down:
                reply = test_server::status_answer(503);
                outcome = "503";
                break;
            case Mode::UpOnce:
                if (is_head) {
                    reply = test_server::status_answer(200);
                    outcome = "200";
                } else {
                    reply = test_server::status_answer(302, "Location: /home?tab=1\r\n");
                    outcome = "302";
                    m_mode = Mode::Failing;
                }
                break;
            case Mode::Failing:
                if (is_head) {
                    reply = test_server::status_answer(503);
                    outcome = "503";
                } else {
                    reply = test_server::Answer{"", 0ms, true};
                    outcome = "closed";
                }
                break;
            case Mode::Up:
                reply = is_head ? test_server::status_answer(200)
                                : test_server::Answer{
                                      "HTTP/1.1 200 OK\r\nContent-Type: "
                                      "text/html\r\nContent-Length: 4\r\n\r\napp!"};
                outcome = "200";
                break;
        }
        std::lock_guard lock(m_mutex);
        m_log.push_back(line + " " + outcome);
        return reply;
    }

    std::atomic<Mode> m_mode{Mode::Down};
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    test_server::TestHttpServer m_server;
};

// Started with the app down: offline.html, probed from there every 5 s. The app comes up: the
// window opens the app root, which sends it on to /home?tab=1, and the app goes down while that
// loads: the failed load sends the window back to offline.html, keeping /home?tab=1 as the place
// to return to. Once the app answers again, the window reopens /home?tab=1.
TEST_F(Supervision, TheWatcherFollowsTheAppServerDownUpDownAndUp) {
    test_server::ScopedEnvironment no_proxies = test_server::without_proxies();
    AppServer app;
    HostRun run;
    run.set_variable("KELVO_PUBLIC_APP_URL", app.origin());
    run.start();

    // Down: the start page's probe, then offline.html's, 5 s apart; no page is loaded.
    ASSERT_TRUE(app.wait_for("HEAD / 503"));
    ASSERT_TRUE(wait_until([&] { return app.log().size() >= 2; }, kProcessDeadline));
    EXPECT_EQ(app.log(), (std::vector<std::string>{"HEAD / 503", "HEAD / 503"}));

    // Up.
    app.set_mode(AppServer::Mode::UpOnce);
    ASSERT_TRUE(app.wait_for("GET /home?tab=1 closed"));
    // The page loader may try a request once more on a fresh connection when the first one was
    // closed unanswered; the order is what counts.
    EXPECT_TRUE(in_order(app.log(), {"HEAD / 200", "GET / 302", "GET /home?tab=1 closed"}));
    auto failed = run.wait_for_log_line("nav failed status=");
    ASSERT_TRUE(failed) << run.host_log_text();
    EXPECT_TRUE(failed->ends_with(" toward=app")) << *failed;

    // Down again: offline.html probes (5 s after the previous probe began) and finds it down.
    const std::size_t failed_at = app.log().size();
    ASSERT_TRUE(app.wait_for("HEAD / 503", failed_at));
    // Up again: the window returns to the last app URL.
    const std::size_t up_at = app.log().size();
    for (std::size_t i = failed_at; i < up_at; ++i) {
        EXPECT_EQ(app.log()[i], "HEAD / 503");  // nothing loaded the app's pages while it was down
    }
    app.set_mode(AppServer::Mode::Up);
    ASSERT_TRUE(app.wait_for("GET /home?tab=1 200", up_at));
    auto log = app.log();
    EXPECT_EQ(probes_folded(std::vector<std::string>(
                                log.begin() + static_cast<std::ptrdiff_t>(up_at), log.end()),
                            "HEAD / 200"),
              (std::vector<std::string>{"HEAD / 200", "GET /home?tab=1 200"}));
    stop(run);
}

}  // namespace
}  // namespace kelvo::fixtures
