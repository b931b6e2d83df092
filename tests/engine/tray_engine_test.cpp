// The tray's items with the stand-in engine as a real child process: pause and resume reach it as
// the engine's control requests, and quit ends the run with code 0 after the engine was stopped.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/loopback_client.h"
#include "host/menus.h"
#include "host/run_events.h"
#include "host/run_state.h"
#include "host_process.h"
#include "loopback_server.h"
#include "platform/fs.h"
#include "system.h"
#include "tests/host/app_support.h"

namespace kelvo::engine {
namespace {

using host::test_support::host_context;
using host::test_support::RunningApp;
using host::test_support::wait_until;

// The stand-in engine on a free loopback port, writing its events to a file of the test's own.
struct StandinEngine {
    // Spawns the engine program with its port and events-file path in the environment, running in
    // its own temporary folder. A failed spawn throws, which fails the fixture. The pid is copied
    // out because the child's process slot is emptied once the engine is stopped.
    StandinEngine() : port(fixtures::unused_loopback_port()) {
        platform::ProcessOptions options;
        options.program = fixtures::standin_engine_program();
        options.environment = platform::EnvironmentBlock::current();
        options.environment.set("KELVO_DESKTOP_PORT", std::to_string(port));
        options.environment.set("KELVO_STANDIN_EVENTS", platform::utf8_from_path(events_file()));
        options.working_folder = folder.path();
        auto spawned = platform::spawn_process(options);
        if (!spawned) {
            throw std::runtime_error(spawned.error());
        }
        pid = spawned->id();
        child = std::make_shared<host::EngineChild>(std::move(spawned).value());
    }

    std::filesystem::path events_file() const { return folder.path() / "events.txt"; }
    // Polls with wait_until, rereading the whole events file each time and matching only a
    // complete line byte for byte.
    bool saw(const std::string& line) const {
        return wait_until([&] {
            std::ifstream in(events_file());
            for (std::string event; std::getline(in, event);) {
                if (event == line) {
                    return true;
                }
            }
            return false;
        });
    }
    // Returns the reply text after the first blank line, which is the body of the engine's state
    // reply.
    std::string control_state() const {
        EngineReply reply = engine_exchange(port, EngineMethod::Get, "/control/state");
        return reply.text.substr(reply.text.find("\r\n\r\n") + 4);
    }

    fixtures::TempFolder folder;
    std::uint16_t port;
    std::uint32_t pid = 0;
    std::shared_ptr<host::EngineChild> child;
};

class TrayWithEngine : public ::testing::Test {
protected:
    void SetUp() override {
        // Waits for the engine to report listening on its port before building the app, so that
        // the tray's requests find an answering engine.
        ASSERT_TRUE(engine.saw("listening port=" + std::to_string(engine.port)));
        shell::AppBuilder builder;
        // The flag, the child and the ShellState are managed before build_tray; the results of
        // manage are ignored.
        builder.setup([this](shell::AppHandle& app) -> Result<void> {
            (void)app.manage(std::make_shared<host::RunningFlag>());
            (void)app.manage(engine.child);
            (void)app.manage(std::make_shared<host::ShellState>(
                "https://kelvo.io", "http://127.0.0.1:" + std::to_string(engine.port)));
            auto tray = host::build_tray(app, engine.port);
            if (!tray) {
                return fail(tray.error());
            }
            // As the tray status poller does once the engine allows them.
            (void)tray->pause_item.set_enabled(true);
            (void)tray->resume_item.set_enabled(true);
            return {};
        });
        // Run events go through host::handle_run_event, which the quit test relies on to stop the
        // engine.
        running = std::make_unique<RunningApp>(std::move(builder), host_context(),
                                               host::handle_run_event);
    }

    StandinEngine engine;
    std::unique_ptr<RunningApp> running;
};

TEST_F(TrayWithEngine, PauseAndResumeReachTheEngine) {
    // The engine's own state moves in step with the clicks: pause is allowed first, resume after
    // pausing, and pause again after resuming.
    ASSERT_NE(engine.control_state().find("\"pause\":true"), std::string::npos);
    ASSERT_TRUE(running->backend->click_tray_menu_item("kelvo", "pause").ok());
    EXPECT_TRUE(engine.saw("request POST /control/pause"));
    EXPECT_NE(engine.control_state().find("\"resume\":true"), std::string::npos);

    ASSERT_TRUE(running->backend->click_tray_menu_item("kelvo", "resume").ok());
    EXPECT_TRUE(engine.saw("request POST /control/resume"));
    EXPECT_NE(engine.control_state().find("\"pause\":true"), std::string::npos);
}

// After quit the exit code is 0, the child's slot is empty, the process is gone, and the port no
// longer answers a health probe.
TEST_F(TrayWithEngine, QuitEndsWithCodeZeroAfterTheEngineWasStoppedAndWaitedFor) {
    ASSERT_EQ(fixtures::process_state(engine.pid), fixtures::ProcessState::Running);
    ASSERT_TRUE(running->backend->click_tray_menu_item("kelvo", "quit").ok());
    EXPECT_EQ(running->wait_exit(), 0);
    // Taken out of its slot, terminated and reaped.
    EXPECT_FALSE(engine.child->process.lock()->has_value());
    EXPECT_EQ(fixtures::process_state(engine.pid), fixtures::ProcessState::Gone);
    EXPECT_EQ(probe_engine_health(engine.port), ProbeResult::Unreachable);
}

}  // namespace
}  // namespace kelvo::engine
