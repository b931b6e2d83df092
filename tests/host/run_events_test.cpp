#include "host/run_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "host/run_state.h"
#include "host_process.h"
#include "loopback_server.h"
#include "settled_host_log.h"
#include "system.h"
#include "tests/shell/harness.h"

namespace kelvo::host {
namespace {

using shell::AppBuilder;
using shell::test_support::context_with;
using shell::test_support::RunningApp;
using shell::test_support::window_config;

TEST(WindowEvents, ClosingMainOnlyHidesItOtherWindowsClose) {
    AppBuilder builder;
    builder.on_window_event(handle_window_event);
    RunningApp running(std::move(builder),
                       context_with({window_config("main"), window_config("main2")}));
    auto main_window = running.app().get_window("main");
    ASSERT_TRUE(main_window);

    ASSERT_TRUE(running.backend->user_close("main").ok());
    ASSERT_TRUE(running.app().get_window("main").has_value());
    EXPECT_EQ(main_window->is_visible().value_or(true), false);
    // Shown again, it is the same window.
    ASSERT_TRUE(main_window->show().ok());
    EXPECT_EQ(main_window->is_visible().value_or(false), true);

    ASSERT_TRUE(running.backend->user_close("main2").ok());
    EXPECT_FALSE(running.app().get_window("main2").has_value());
}

TEST(WindowEvents, AWebViewBroughtBackAfterItsProcessEndedIsLogged) {
    test_support::clear_host_log();
    // Made before the app, so that it outlives the app's loop, which reports into it to the end.
    shell::test_support::CompletedReports reports;
    AppBuilder builder;
    builder.on_window_event(handle_window_event);
    RunningApp running(std::move(builder), context_with({window_config("main")}));
    auto main_window = running.app().get_window("main");
    ASSERT_TRUE(main_window);
    ASSERT_TRUE(reports.attach(*main_window).ok());

    ASSERT_TRUE(running.backend->end_web_process("main").ok());
    // The page loads again, and the log says why.
    auto reload = reports.next();
    ASSERT_TRUE(reload);
    EXPECT_TRUE(reload->success);
    EXPECT_EQ(
        test_support::host_log_messages(),
        std::vector<std::string>{"web view process failed kind=web-process-ended action=reload"});
    EXPECT_TRUE(main_window->is_visible().value_or(false));

    // What the backend tells of the failure goes on the same line, made safe for it.
    test_support::clear_host_log();
    handle_window_event(*main_window,
                        shell::WindowEvent::web_process_failed(
                            "browser-process-exited", "recreate-failed",
                            {{"error", "the web view cannot be created:\r\nno (0x80004005)"},
                             {"exit-code", "-1"}}));
    EXPECT_EQ(test_support::host_log_messages(),
              std::vector<std::string>{
                  "web view process failed kind=browser-process-exited action=recreate-failed "
                  "error=the web view cannot be created:  no (0x80004005) exit-code=-1"});
}

// Starts the stand-in engine as the host would keep it: it never ends by itself.
platform::Process start_engine(const fixtures::TempFolder& folder) {
    platform::ProcessOptions options;
    options.program = fixtures::standin_engine_program();
    options.environment = platform::EnvironmentBlock::current();
    options.environment.set("KELVO_STANDIN_IGNORE_STDIN", "1");
    options.environment.set("KELVO_DESKTOP_PORT", std::to_string(fixtures::unused_loopback_port()));
    options.working_folder = folder.path();
    auto spawned = platform::spawn_process(options);
    if (!spawned) {
        throw std::runtime_error(spawned.error());
    }
    return std::move(spawned).value();
}

struct Seen {
    std::optional<bool> running_at_exit_requested;
    std::optional<bool> running_at_exit;
};

TEST(RunEvents, ExitStopsTheEngineAndWaitsThenClearsTheFlag) {
    fixtures::TempFolder folder;
    platform::Process engine = start_engine(folder);
    const std::uint32_t pid = engine.id();
    auto child = std::make_shared<EngineChild>(std::move(engine));
    auto running_flag = std::make_shared<RunningFlag>();
    auto seen = std::make_shared<Seen>();

    AppBuilder builder;
    builder.setup([&](shell::AppHandle& app) -> Result<void> {
        (void)app.manage(running_flag);
        (void)app.manage(child);
        return {};
    });
    RunningApp running(std::move(builder), context_with(),
                       [seen, running_flag](shell::AppHandle& app, const shell::RunEvent& event) {
                           handle_run_event(app, event);
                           if (event.kind() == shell::RunEvent::Kind::ExitRequested) {
                               seen->running_at_exit_requested = running_flag->load();
                           }
                           if (event.kind() == shell::RunEvent::Kind::Exit) {
                               seen->running_at_exit = running_flag->load();
                           }
                       });
    ASSERT_EQ(fixtures::process_state(pid), fixtures::ProcessState::Running);
    running.app().exit(0);
    EXPECT_EQ(running.wait_exit(), 0);

    EXPECT_EQ(seen->running_at_exit_requested, false);
    EXPECT_EQ(seen->running_at_exit, false);
    // Taken out of its slot, terminated and waited for: no zombie is left.
    EXPECT_FALSE(child->process.lock()->has_value());
    EXPECT_EQ(fixtures::process_state(pid), fixtures::ProcessState::Gone);
}

TEST(RunEvents, AnEngineThatEndedAlreadyIsOnlyCollected) {
    fixtures::TempFolder folder;
    platform::Process engine = start_engine(folder);
    ASSERT_TRUE(engine.terminate().ok());
    ASSERT_TRUE(engine.wait().ok());
    auto child = std::make_shared<EngineChild>(std::move(engine));

    AppBuilder builder;
    builder.setup([&](shell::AppHandle& app) -> Result<void> {
        (void)app.manage(child);
        return {};
    });
    RunningApp running(std::move(builder), context_with(), handle_run_event);
    running.app().exit(0);
    EXPECT_EQ(running.wait_exit(), 0);
    EXPECT_FALSE(child->process.lock()->has_value());
}

TEST(RunEvents, APoisonedEngineSlotLeavesTheEngineAloneAndStillClearsTheFlag) {
    fixtures::TempFolder folder;
    platform::Process engine = start_engine(folder);
    const std::uint32_t pid = engine.id();
    auto child = std::make_shared<EngineChild>(std::move(engine));
    try {
        auto lock = child->process.lock();
        throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(child->process.is_poisoned());
    auto running_flag = std::make_shared<RunningFlag>();

    AppBuilder builder;
    builder.setup([&](shell::AppHandle& app) -> Result<void> {
        (void)app.manage(running_flag);
        (void)app.manage(child);
        return {};
    });
    RunningApp running(std::move(builder), context_with(), handle_run_event);
    running.app().exit(0);
    EXPECT_EQ(running.wait_exit(), 0);
    EXPECT_FALSE(running_flag->load());
    EXPECT_EQ(fixtures::process_state(pid), fixtures::ProcessState::Running);

    auto slot = child->process.lock();
    ASSERT_TRUE(slot->has_value());
    ASSERT_TRUE((*slot)->terminate().ok());
    (void)(*slot)->wait();
}

TEST(RunEvents, WithoutRecordsTheExitGoesAhead) {
    RunningApp running(AppBuilder(), context_with(), handle_run_event);
    running.app().exit(3);
    EXPECT_EQ(running.wait_exit(), 3);
}

}  // namespace
}  // namespace kelvo::host
