// Whole runs of the host as a user's machine sees them: the real host program with the stand-in
// engine beside it and a loopback app server of the test's own that goes down and comes back. What
// is observed is what the machine shows: the host log, the stand-in's record and events, the app
// server's log of HEAD and GET requests, exit codes and /proc.
//
// The same scenarios run against two programs, one per build of this source: `kelvo-headless`
// (every scenario), and, where KELVO_WINDOW_PROGRAM names it, the window program `kelvo` on a
// virtual display and session bus of the test program's own (the scenarios in which the window
// matters: the engine's own cases and the log's are the same code on either backend).
//
// How the window's page shows from outside: the watcher probes the app with HEAD / (from the start
// page every tick, from offline.html once per 5 s, from the app only after a failed load), and
// the window loads app pages with GET. A deep link while the window is on the app is a GET with no
// HEAD before it; while the window is on a local page (offline.html, say) the link is parked, the
// start page shows, and the watcher's HEAD / comes before the GET.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app_server.h"
#include "deadline_race.h"
#include "host_process.h"
#include "host_watch.h"
#include "system.h"
#ifdef KELVO_WINDOW_PROGRAM
#include "tests/shell/gtk/gtk_session.h"
#endif

namespace kelvo::scenarios {
namespace {

using namespace std::chrono_literals;
using fixtures::Attempt;
using fixtures::EngineStartWatch;
using fixtures::HostRun;
using fixtures::kProcessDeadline;
using fixtures::run_again_when_too_slow;
using fixtures::Signal;

// The stand-in engine becomes healthy this long after its start.
constexpr std::chrono::milliseconds kHealthyAfter(1000);

// The host program of this build's scenarios; none: kelvo-headless.
std::optional<std::filesystem::path> program_under_test() {
#ifdef KELVO_WINDOW_PROGRAM
    return std::filesystem::path(KELVO_WINDOW_PROGRAM);
#else
    return std::nullopt;
#endif
}

// A run of that program, installed under kelvo-headless's name.
class ProgramRun : public HostRun {
public:
    explicit ProgramRun(fixtures::HostInstallOptions options = {})
        : HostRun(std::move(options), program_under_test()) {}
};

class Scenario : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fixtures::adopt_orphans(); }

    // A host run whose app is `app`, with a quick engine.
    static void point_at(HostRun& run, const AppServer& app) {
        run.set_variable("KELVO_PUBLIC_APP_URL", app.origin());
        run.set_variable("KELVO_STANDIN_HEALTHY_AFTER_MS", std::to_string(kHealthyAfter.count()));
    }

    // Sends `path` as a deep link from a second launch, which hands it over and ends with 0.
    static void link_from_second_launch(const HostRun& run, const std::string& path) {
        auto status = run.second_launch({open_link(path)});
        ASSERT_TRUE(status) << "the second launch did not end";
        EXPECT_EQ(status->code, std::optional<int>(0));
    }

    // Ends the host with SIGTERM: code 0, its engine gone, nothing of the install left running,
    // and nothing else the host started either (the web engine's helpers lie outside the install).
    static void quit(HostRun& run, std::optional<std::uint32_t> engine_pid) {
        const std::vector<std::uint32_t> started = descendants_of(run.pid());
#ifdef KELVO_WINDOW_PROGRAM
        // The window's web processes are among them.
        EXPECT_TRUE(std::any_of(started.begin(), started.end(), [](std::uint32_t pid) {
            return program_name(pid).starts_with("WebKitWebProc");
        })) << ::testing::PrintToString(started);
#endif
        ASSERT_TRUE(fixtures::send_signal(run.pid(), Signal::Terminate));
        auto status = run.wait_exit();
        ASSERT_TRUE(status) << "the host did not end";
        EXPECT_EQ(status->code, std::optional<int>(0));
        if (engine_pid) {
            EXPECT_TRUE(fixtures::wait_process_end(*engine_pid, 5s));
        }
        expect_ended(started);
        EXPECT_EQ(processes_running_from(run.app_folder()), std::vector<std::uint32_t>{});
        EXPECT_EQ(check_log_lines(run.host_log_text()), "");
    }

    // Each of `processes` (a host's descendants while it ran) ends soon after the host.
    static void expect_ended(const std::vector<std::uint32_t>& processes) {
        for (std::uint32_t pid : processes) {
            EXPECT_TRUE(fixtures::wait_process_end(pid, 5s))
                << "left behind: " << pid << " " << program_name(pid);
        }
    }

    // The index of request `line` at or after `from`; fails the test when it does not come.
    static std::size_t expect_request(AppServer& app, const std::string& line, std::size_t from) {
        auto at = app.wait_for(line, from, kProcessDeadline);
        EXPECT_TRUE(at) << "no \"" << line
                        << "\"; requests: " << ::testing::PrintToString(app.request_lines(from));
        return at.value_or(app.request_count());
    }

    // Starts the host with an engine that is healthy at once and crashes `exit_after_ms` after its
    // start; the engine's pid.
    static std::uint32_t start_with_crashing_engine(HostRun& run, const AppServer& app,
                                                    int exit_after_ms, EngineStartWatch& start) {
        point_at(run, app);
        run.set_variable("KELVO_STANDIN_HEALTHY_AFTER_MS", "200");
        run.set_variable("KELVO_STANDIN_EXIT_AFTER_MS", std::to_string(exit_after_ms));
        start = EngineStartWatch(200ms, std::chrono::milliseconds(exit_after_ms));
        return start_watched(run, start);
    }

    // Starts `run` and notes on `start` when its engine listens; the engine's pid.
    static std::uint32_t start_watched(HostRun& run, EngineStartWatch& start) {
        run.start();
        start.wait_for_listening(run);
        return engine_pid(run);
    }

    // Waits for the watchdog's first line: the "engine Ready" line. None when it did not come;
    // then, where an engine healthy in good time was not what held them up, the attempt was too
    // slow for the case.
    static std::optional<std::string> wait_for_ready(const HostRun& run,
                                                     const EngineStartWatch& start,
                                                     Attempt& attempt) {
        EXPECT_TRUE(run.wait_for_log_line("engine ")) << run.host_log_text();
        if (auto why = start.too_slow(run)) {
            attempt.too_slow(*why);
            return std::nullopt;
        }
        auto ready = run.wait_for_log_line("engine Ready after_ms=", 0ms);
        EXPECT_TRUE(ready) << run.host_log_text();
        return ready;
    }

    static std::uint32_t engine_pid(const HostRun& run) {
        auto record = run.wait_for_engine_record();
        EXPECT_TRUE(record);
        return record ? record->pid : 0;
    }
};

// 1. First start with the app down: the starting page, the engine Ready, the offline page; the
// app comes up and is opened; links are followed inside it; the app goes down and the offline page
// shows; it comes back and the last app URL is reopened.
TEST_F(Scenario, FirstStartOfflineThenTheAppComesGoesAndComesBack) {
    run_again_when_too_slow([&](Attempt& attempt) {
        AppServer app(false);
        app.redirect("/go", "/inside/2");
        ProgramRun run;
        point_at(run, app);
        EngineStartWatch start(kHealthyAfter);
        const std::uint32_t engine = start_watched(run, start);

        auto ready = wait_for_ready(run, start, attempt);
        if (!ready) {
            return;
        }
        EXPECT_EQ(
            run.host_log_messages(),
            (std::vector<std::string>{
                run.host_log_messages().at(0), run.host_log_messages().at(1),
                "sidecar spawned pid=" + std::to_string(engine) + " port=" +
                    run.wait_for_engine_record()->variable("KELVO_DESKTOP_PORT").value_or("?"),
                *ready}));
        EXPECT_TRUE(run.host_log_messages().at(0).starts_with("start os=linux version=0.1.0"));

        // The app is down: the window sits on offline.html, which probes once per 5 s. Up: the next
        // probe from offline.html finds it and the window opens the app's root.
        app.up();
        std::size_t head = expect_request(app, "HEAD /", 0);
        std::size_t root = expect_request(app, "GET /", head);
        EXPECT_EQ(app.request_lines(0).front(), "HEAD /");

        // Links inside the app: a deep link while on the app loads at once (no probe first), and a
        // redirect is followed within the window.
        link_from_second_launch(run, "/scans/7");
        std::size_t scans = expect_request(app, "GET /scans/7", root + 1);
        EXPECT_EQ(app.request_lines(root + 1), std::vector<std::string>{"GET /scans/7"});
        link_from_second_launch(run, "/go");
        std::size_t inside = expect_request(app, "GET /inside/2", scans + 1);
        EXPECT_EQ(app.request_lines(scans + 1),
                  (std::vector<std::string>{"GET /go", "GET /inside/2"}));

        // Down, and the user goes on: the load fails, offline.html shows and keeps the place.
        app.down();
        link_from_second_launch(run, "/reports/9");
        auto failed = run.wait_for_log_line("nav failed status=");
        ASSERT_TRUE(failed) << run.host_log_text();
        EXPECT_TRUE(failed->ends_with(" toward=app")) << *failed;

        // Back: the probe from offline.html, then the place the user was going to.
        app.up();
        std::size_t again = expect_request(app, "HEAD /", inside + 1);
        expect_request(app, "GET /reports/9", again);
        EXPECT_EQ(fixtures::probes_folded(app.request_lines(inside + 1), "HEAD /"),
                  (std::vector<std::string>{"HEAD /", "GET /reports/9"}));

        quit(run, engine);
        // The watcher and the window wrote nothing else to the log.
        for (const std::string& message : run.host_log_messages()) {
            EXPECT_FALSE(message.starts_with("engine Lost") || message.starts_with("panic"))
                << message;
        }
    });
}

// 2. The engine crashes mid-run: Lost four to six seconds later (three failed checks two seconds
// apart); the window, which is on the app and not on an engine page, stays there; the app keeps
// working.
TEST_F(Scenario, AnEngineCrashIsLostInItsWindowAndTheAppKeepsWorking) {
    run_again_when_too_slow([&](Attempt& attempt) {
        AppServer app(true);
        ProgramRun run;
        fixtures::StallWatch stalls;
        EngineStartWatch start(0ms);
        const std::uint32_t engine = start_with_crashing_engine(run, app, 2500, start);
        expect_request(app, "GET /", 0);
        if (!wait_for_ready(run, start, attempt)) {
            return;
        }

        ASSERT_TRUE(fixtures::wait_until(
            [&] { return fixtures::process_state(engine) != fixtures::ProcessState::Running; },
            kProcessDeadline));
        ASSERT_TRUE(run.wait_for_engine_event("exit-after"));
        // The moment of the crash as the file system recorded the engine's last event: the test's
        // own look at the process can come late on a loaded machine, which would shorten the
        // interval.
        const auto crashed = std::filesystem::last_write_time(run.engine_events_file());
        auto lost = run.wait_for_log_line("engine Lost after_ms=");
        ASSERT_TRUE(lost) << run.host_log_text();
        const auto seen = std::filesystem::file_time_type::clock::now();
        // The lower bound is the rule's; the upper one leaves room for a loaded machine.
        EXPECT_GE(seen - crashed, 3900ms);
        if (seen - crashed > 6000ms + 4000ms) {
            stalls.too_slow_beyond(attempt, 3000ms);
        }
        EXPECT_LE(seen - crashed, 6000ms + 4000ms);
        auto ready_ms = after_ms(*run.wait_for_log_line("engine Ready after_ms="));
        auto lost_ms = after_ms(*lost);
        ASSERT_TRUE(ready_ms && lost_ms);
        EXPECT_GE(*lost_ms - *ready_ms, 2500 - 200 + 4000 - 1000);

        // Still on the app: a deep link loads at once, with no probe before it.
        const std::size_t before = app.request_count();
        link_from_second_launch(run, "/after-loss");
        expect_request(app, "GET /after-loss", before);
        EXPECT_EQ(app.request_lines(before), std::vector<std::string>{"GET /after-loss"});

        quit(run, std::nullopt);
        auto messages = run.host_log_messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.starts_with("engine "); }),
                  2);
    });
}

#ifndef KELVO_WINDOW_PROGRAM
// 3. The engine never becomes healthy, exits before it does, is missing, or is started the "sea"
// way: the app is opened all the same and the host ends cleanly.
struct EngineCase {
    const char* name;
    fixtures::HostInstallOptions install;
    std::vector<std::pair<std::string, std::string>> knobs;
    // Log lines after "sidecar ..." that name the engine, in order, by prefix.
    std::vector<std::string> engine_lines;
    // The engine's recorded arguments, when it ran.
    std::optional<std::size_t> argument_count;
};

class EngineCases : public Scenario, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EngineCases, TheAppIsOpenedAndTheHostEndsCleanly) {
    const EngineCase& c = GetParam();
    run_again_when_too_slow([&](Attempt& attempt) {
        AppServer app(true);
        ProgramRun run(c.install);
        point_at(run, app);
        for (const auto& [name, value] : c.knobs) {
            run.set_variable(name, value);
        }
        // A case that ends in "engine Ready" needs the engine seen healthy before the deadline.
        const bool needs_ready =
            !c.engine_lines.empty() && c.engine_lines.back().starts_with("engine Ready");
        EngineStartWatch start(kHealthyAfter);
        run.start();
        if (needs_ready) {
            start.wait_for_listening(run);
        }
        expect_request(app, "GET /", 0);
        std::optional<std::uint32_t> engine;
        if (c.install.with_engine) {
            auto record = run.wait_for_engine_record();
            ASSERT_TRUE(record);
            engine = record->pid;
            if (c.argument_count) {
                EXPECT_EQ(record->arguments.size(), *c.argument_count)
                    << ::testing::PrintToString(record->arguments);
            }
        }
        if (needs_ready && !wait_for_ready(run, start, attempt)) {
            return;
        }
        if (!c.engine_lines.empty()) {
            ASSERT_TRUE(run.wait_for_log_line(c.engine_lines.back())) << run.host_log_text();
        }
        // The app still works: a deep link from a second launch reaches it.
        const std::size_t before = app.request_count();
        link_from_second_launch(run, "/still/works");
        expect_request(app, "GET /still/works", before);

        quit(run, engine);
        // Second launches write their own start lines; the host's engine lines follow its launch
        // line.
        std::vector<std::string> launch_messages;
        std::vector<std::string> engine_messages;
        for (const std::string& message : run.host_log_messages()) {
            if (message.starts_with("sidecar ")) {
                launch_messages.push_back(message);
            } else if (message.starts_with("engine ")) {
                engine_messages.push_back(message);
            }
        }
        ASSERT_EQ(launch_messages.size(), 1u) << run.host_log_text();
        EXPECT_TRUE(launch_messages[0].starts_with(
            c.install.with_engine ? "sidecar spawned pid=" : "sidecar unavailable reason="))
            << launch_messages[0];
        ASSERT_EQ(engine_messages.size(), c.engine_lines.size()) << run.host_log_text();
        for (std::size_t i = 0; i < c.engine_lines.size(); ++i) {
            EXPECT_TRUE(engine_messages[i].starts_with(c.engine_lines[i])) << engine_messages[i];
        }
    });
}

void PrintTo(const EngineCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Scenario, EngineCases,
    ::testing::Values(
        EngineCase{"NeverHealthy",
                   {},
                   {{"KELVO_STANDIN_NEVER_HEALTHY", "1"}},
                   {"engine Failed after_ms=", "engine failed child_exited=false"},
                   std::nullopt},
        EngineCase{"ExitsBeforeHealthy",
                   {},
                   {{"KELVO_STANDIN_NEVER_HEALTHY", "1"}, {"KELVO_STANDIN_EXIT_AFTER_MS", "300"}},
                   {"engine Failed after_ms=", "engine failed child_exited=true"},
                   std::nullopt},
        EngineCase{
            "Missing", {.with_engine = false, .method_json = std::nullopt}, {}, {}, std::nullopt},
        EngineCase{"Sea",
                   {.with_engine = true, .method_json = std::string("{\"method\":\"sea\"}")},
                   {},
                   {"engine Ready after_ms="},
                   0u}),
    [](const ::testing::TestParamInfo<EngineCase>& param) {
        return std::string(param.param.name);
    });
#endif

// 4. Deep links: one at launch (opened once the app answers, instead of its root), one while
// running, malformed ones (nothing happens, the host runs on); then the host is killed outright:
// the engine sees its input close and exits, and the next launch is a first instance again.
TEST_F(Scenario, DeepLinksAtLaunchWhileRunningAndMalformedThenAKilledHost) {
    AppServer app(true);
    ProgramRun run;
    point_at(run, app);
    run.start({open_link("/launch/1?tab=2")});
    const std::uint32_t engine = engine_pid(run);
    std::size_t launched = expect_request(app, "GET /launch/1?tab=2", 0);
    EXPECT_EQ(fixtures::probes_folded(app.request_lines(0), "HEAD /"),
              (std::vector<std::string>{"HEAD /", "GET /launch/1?tab=2"}));

    link_from_second_launch(run, "/run/2");
    std::size_t running = expect_request(app, "GET /run/2", launched + 1);

    for (const std::string& bad :
         {std::string("kelvo://open?path=//elsewhere.example/x"),
          std::string("kelvo://other?path=/x"), std::string("kelvo://open?path=/a&path=/b"),
          std::string("https://kelvo.invalid/x"), std::string("not a link")}) {
        auto status = run.second_launch({bad});
        ASSERT_TRUE(status) << bad;
        EXPECT_EQ(status->code, std::optional<int>(0)) << bad;
    }
    // Nothing reached the app for them; the next good link is the next request.
    link_from_second_launch(run, "/run/3");
    expect_request(app, "GET /run/3", running + 1);
    EXPECT_EQ(app.request_lines(running + 1), std::vector<std::string>{"GET /run/3"});

    const std::vector<std::uint32_t> started = descendants_of(run.pid());
    run.kill();
    ASSERT_TRUE(fixtures::wait_process_end(engine, kProcessDeadline));
    EXPECT_TRUE(run.wait_for_engine_event("stdin-eof"));
    expect_ended(started);
    EXPECT_EQ(processes_running_from(run.app_folder()), std::vector<std::uint32_t>{});

    // A launch after the kill finds no instance to hand over to: it is the host again.
    platform::ProcessOptions options;
    options.program = run.host_program();
    options.environment = run.environment();
    options.working_folder = run.root();
    options.arguments = {open_link("/after/kill")};
    auto next = platform::spawn_process(options);
    ASSERT_TRUE(next.ok()) << next.error();
    expect_request(app, "GET /after/kill", running + 1);
    const std::vector<std::uint32_t> next_started = descendants_of(next->id());
    ASSERT_TRUE(fixtures::send_signal(next->id(), Signal::Terminate));
    auto status = next->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, std::optional<int>(0));
    expect_ended(next_started);
    EXPECT_EQ(processes_running_from(run.app_folder()), std::vector<std::uint32_t>{});
}

// 5. Quit by SIGINT ends everything with code 0 (SIGTERM ends the other scenarios).
TEST_F(Scenario, InterruptEndsTheHostAndTheEngineWithCodeZero) {
    run_again_when_too_slow([&](Attempt& attempt) {
        AppServer app(true);
        ProgramRun run;
        point_at(run, app);
        EngineStartWatch start(kHealthyAfter);
        const std::uint32_t engine = start_watched(run, start);
        expect_request(app, "GET /", 0);
        if (!wait_for_ready(run, start, attempt)) {
            return;
        }
        const std::vector<std::uint32_t> started = descendants_of(run.pid());
        ASSERT_TRUE(fixtures::send_signal(run.pid(), Signal::Interrupt));
        auto status = run.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, std::optional<int>(0));
        EXPECT_TRUE(fixtures::wait_process_end(engine, 5s));
        expect_ended(started);
        EXPECT_EQ(processes_running_from(run.app_folder()), std::vector<std::uint32_t>{});
    });
}

#ifndef KELVO_WINDOW_PROGRAM
// 6a. The log folder is deleted while the host runs: the next line makes it again, whole.
TEST_F(Scenario, TheLogFolderDeletedWhileRunningIsMadeAgainByTheNextLine) {
    run_again_when_too_slow([&](Attempt& attempt) {
        AppServer app(true);
        ProgramRun run;
        EngineStartWatch start(0ms);
        const std::uint32_t engine = start_with_crashing_engine(run, app, 2000, start);
        if (!wait_for_ready(run, start, attempt)) {
            return;
        }
        std::filesystem::remove_all(run.host_log_file().parent_path().parent_path());
        ASSERT_FALSE(std::filesystem::exists(run.host_log_file()));

        auto lost = run.wait_for_log_line("engine Lost after_ms=");
        ASSERT_TRUE(lost);
        EXPECT_EQ(run.host_log_messages(), std::vector<std::string>{*lost});
        expect_request(app, "GET /", 0);
        quit(run, engine);
    });
}

// 6b. Without LOCALAPPDATA, as on a Linux desktop, the host works all the same and writes its log
// to the local state folder, and nowhere else.
TEST_F(Scenario, WithoutLocalAppDataTheHostLogsToTheLocalStateFolder) {
    AppServer app(true);
    ProgramRun run;
    point_at(run, app);
    run.remove_variable("LOCALAPPDATA");
    run.start();
    const std::uint32_t engine = engine_pid(run);
    ASSERT_TRUE(run.wait_for_engine_event("request GET /healthz"));
    expect_request(app, "GET /", 0);
    link_from_second_launch(run, "/no/log");
    expect_request(app, "GET /no/log", 0);
    quit(run, engine);
    const auto log = run.root() / "state" / "io.kelvo.app" / "logs" / "host.log";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(run.root())) {
        if (entry.path().filename() == "host.log") {
            EXPECT_EQ(entry.path(), log);
        }
    }
    std::ifstream in(log);
    std::string first;
    EXPECT_TRUE(std::getline(in, first)) << log;
    EXPECT_TRUE(first.ends_with(" start os=linux version=0.1.0")) << first;
    // The engine was not told of a folder.
    auto record = run.wait_for_engine_record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->variable("LOCALAPPDATA"), std::nullopt);
}
#endif

}  // namespace
}  // namespace kelvo::scenarios

#ifdef KELVO_WINDOW_PROGRAM
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kelvo::gtk_session::Session());
    return RUN_ALL_TESTS();
}
#endif
