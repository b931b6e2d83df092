// The host as a real process in hostile surroundings: files that are not regular files where it
// reads or writes its own, termination requests at any moment of its start, an engine that
// starts processes of its own, and a libcurl that cannot be loaded.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "host_process.h"
#include "platform/fs.h"
#include "system.h"

namespace kelvo::fixtures {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class HostileProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A process the host left behind without waiting for it stays visible as a zombie.
        adopt_orphans();
    }
};

// The pid in the host's "sidecar spawned pid=N port=M" line, when the host launched the engine.
std::optional<std::uint32_t> spawned_engine_pid(const HostRun& run) {
    for (const auto& message : run.host_log_messages()) {
        const std::string prefix = "sidecar spawned pid=";
        if (message.rfind(prefix, 0) == 0) {
            return static_cast<std::uint32_t>(std::stoul(message.substr(prefix.size())));
        }
    }
    return std::nullopt;
}

// Asks the host to end with `signal`; it must end with exit code 0.
void expect_orderly_end(HostRun& run, Signal signal) {
    ASSERT_TRUE(send_signal(run.pid(), signal));
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the host did not end";
    EXPECT_EQ(status->code, std::optional<int>(0));
    EXPECT_EQ(status->signal, std::nullopt);
}

enum class Kind { Fifo, LinkToDevZero };

// A FIFO (a read or write waits for the other side for ever) or a link to /dev/zero (a read never
// ends) where the host keeps or is given a file: the start goes on as with a missing file, and
// the host still ends in order.
TEST_F(HostileProcess, FilesThatAreNotRegularFilesDoNotHoldUpTheStart) {
    struct Case {
        const char* name;
        fs::path (*place)(const HostRun&);
        Kind kind;
        // The window state is the host's own to write again at its exit.
        bool left_as_is = true;
    };
    auto method = [](const HostRun& run) { return run.sidecar_folder() / "method.json"; };
    auto mimeapps = [](const HostRun& run) { return run.root() / "config" / "mimeapps.list"; };
    auto window_state = [](const HostRun& run) {
        return run.root() / "config" / "io.kelvo.app" / ".window-state.json";
    };
    auto host_log = [](const HostRun& run) { return run.host_log_file(); };
    const Case cases[] = {
        {"method.json FIFO", method, Kind::Fifo},
        {"method.json /dev/zero", method, Kind::LinkToDevZero},
        {"mimeapps.list FIFO", mimeapps, Kind::Fifo},
        {"mimeapps.list /dev/zero", mimeapps, Kind::LinkToDevZero},
        {"window state FIFO", window_state, Kind::Fifo, false},
        {"window state /dev/zero", window_state, Kind::LinkToDevZero, false},
        {"host.log FIFO", host_log, Kind::Fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run;
        const fs::path place = c.place(run);
        fs::create_directories(place.parent_path());
        if (c.kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
        } else {
            fs::create_symlink("/dev/zero", place);
        }
        run.start();
        auto record = run.wait_for_engine_record();
        ASSERT_TRUE(record) << "the engine was never launched";
        // Read as a missing method file: the engine gets its script.
        EXPECT_EQ(record->arguments.size(), 1u);
        // The watchdog's first probe: setup went through to its last step.
        EXPECT_TRUE(run.wait_for_engine_event("request GET /healthz"));
        expect_orderly_end(run, Signal::Terminate);
        // Nothing replaced what the host refused to read.
        if (!c.left_as_is) {
            continue;
        }
        if (c.kind == Kind::Fifo) {
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(place)));
        } else {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(place)));
        }
    }
}

// A termination request at any moment of the start from its first log line on (before the event
// loop runs, during setup or after it) ends the host with code 0; an engine it launched was
// stopped and waited for.
TEST_F(HostileProcess, ATerminationRequestAtAnyMomentOfTheStartEndsTheHostInOrder) {
    for (auto delay : {0ms, 5ms, 15ms, 30ms, 60ms, 100ms, 150ms, 250ms, 400ms}) {
        for (auto [signal, name] :
             {std::pair{Signal::Terminate, "SIGTERM"}, std::pair{Signal::Interrupt, "SIGINT"},
              std::pair{Signal::Hangup, "SIGHUP"}}) {
            SCOPED_TRACE(std::to_string(delay.count()) + " ms after the first log line, " + name);
            HostRun run;
            // The stand-in then ends only when it is stopped, never by itself.
            run.set_variable("KELVO_STANDIN_IGNORE_STDIN", "1");
            run.start();
            ASSERT_TRUE(run.wait_for_log_line("start os="));
            std::this_thread::sleep_for(delay);
            expect_orderly_end(run, signal);
            if (auto engine = spawned_engine_pid(run)) {
                // Gone, not a zombie of the test: the host waited for it.
                EXPECT_EQ(process_state(*engine), ProcessState::Gone);
            }
        }
    }
}

// The engine's own helper process ends with the engine when the host exits.
TEST_F(HostileProcess, TheEnginesOwnProcessesEndWithIt) {
    HostRun run;
    run.set_variable("KELVO_STANDIN_HELPER", "1");
    run.start();
    std::optional<std::uint32_t> helper;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& line : run.engine_events()) {
                if (line.rfind("helper pid=", 0) == 0) {
                    helper = static_cast<std::uint32_t>(std::stoul(line.substr(11)));
                    return true;
                }
            }
            return false;
        },
        kProcessDeadline));
    ASSERT_EQ(process_state(*helper), ProcessState::Running);
    ASSERT_TRUE(run.wait_for_log_line("sidecar spawned pid="));
    expect_orderly_end(run, Signal::Terminate);
    EXPECT_TRUE(wait_process_end(*helper, 20s)) << "the engine's helper outlived the host";
    if (process_state(*helper) == ProcessState::Running) {
        (void)send_signal(*helper, Signal::Kill);
    }
}

// The lines of `file` that start with `prefix`.
std::vector<std::string> lines_starting_with(const fs::path& file, std::string_view prefix) {
    std::ifstream in(file);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// The dynamic loader finds a libcurl that is no library at all, or a library of that name without
// libcurl's functions, before the system's: the host runs on without HTTP (the app counts as
// unreachable, the host log stays as it is) and says why once on standard error.
TEST_F(HostileProcess, ALibcurlThatCannotBeUsedIsSaidOnceOnStandardError) {
    struct Case {
        const char* name;
        bool a_library;
        const char* said;
    };
    const Case cases[] = {
        {"a file that is no library", false, "kelvo: libcurl.so.4 could not be loaded: "},
        {"a library without libcurl's functions", true,
         "kelvo: libcurl.so.4 has no function curl_easy_init: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRun run;
        const fs::path libraries = run.root() / "libraries";
        fs::create_directories(libraries);
        if (c.a_library) {
            fs::copy_file(BROKEN_LIBCURL, libraries / "libcurl.so.4");
        } else {
            std::ofstream(libraries / "libcurl.so.4") << "not a library\n";
        }
        run.set_variable("LD_LIBRARY_PATH", libraries.string());
        run.start();
        const std::string said = std::string(c.said) + "HTTP requests cannot be made";
        // The navigation watcher's first probe asks for libcurl; its later ones find it missing.
        EXPECT_TRUE(wait_until(
            [&] { return !lines_starting_with(run.standard_error_file(), "kelvo: ").empty(); },
            kProcessDeadline));
        EXPECT_TRUE(run.wait_for_engine_event("request GET /healthz"));
        std::this_thread::sleep_for(500ms);
        expect_orderly_end(run, Signal::Terminate);
        EXPECT_EQ(lines_starting_with(run.standard_error_file(), "kelvo: "),
                  std::vector<std::string>{said});
    }
}

}  // namespace
}  // namespace kelvo::fixtures
