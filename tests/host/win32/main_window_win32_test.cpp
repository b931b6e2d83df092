// Window "main" as `kelvo.exe` builds it (title, user agent, bridge script, navigation policy and
// the page-load failure hook), on the Win32 backend with the fake WebView2 runtime, through browser
// processes that end again and again.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "config/local_pages.h"
#include "host/main_window.h"
#include "host/run_events.h"
#include "host/run_state.h"
#include "policy/bridge.h"
#include "tests/host/settled_host_log.h"
#include "tests/shell/webview2_fakes.h"
#include "tests/shell/win32_app.h"

namespace kelvo::host {
namespace {

using shell::win32::fakes::FakeView;
using shell::win32::fakes::Runtime;
using shell::win32::test_support::eventually;
using shell::win32::test_support::Running;

constexpr const char* kApp = "https://kelvo.io";
constexpr const char* kUnreachable = "https://kelvo.io/scans";
constexpr std::string_view kAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0.0.0 Safari/537.36 Edg/140.0.0.0 io.kelvo.app/0.1.0";

bool logged(const std::string& message) {
    const auto messages = test_support::host_log_messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

TEST(MainWindowOnWin32, LoadResultsReachTheWatcherAfterEveryBrowserThatEnded) {
    test_support::settled_host_log();
    test_support::clear_host_log();
    Runtime runtime;
    Runtime::Held held(runtime);
    runtime.failing_pages[kUnreachable] = COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
    std::optional<MainWindow> main;
    Running running(
        runtime.options(),
        [&](shell::AppHandle& app) -> Result<void> {
            app.manage(std::make_shared<ShellState>(kApp, std::nullopt));
            policy::add_bridge_capability(app, kApp, std::nullopt);
            auto built = build_main_window(app, kApp, std::nullopt);
            if (!built) {
                return fail(built.error());
            }
            main.emplace(std::move(built).value());
            return {};
        },
        [](shell::AppBuilder& builder) { builder.on_window_event(handle_window_event); },
        config::build_shell_context(config::local_page_table()));
    ASSERT_EQ(running.failure(), "");
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->flags.load_results_on->load());

    for (std::size_t round = 0; round <= 3; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            running.on_main<bool>([&] {
                runtime.end_browser_process();
                return true;
            });
            ASSERT_TRUE(eventually([&] {
                return logged(
                    "web view process failed kind=browser-process-exited action=recreate "
                    "reason=crashed exit-code=1");
            }));
        }
        FakeView* view = nullptr;
        ASSERT_TRUE(eventually([&] {
            view = running.on_main<FakeView*>([&]() -> FakeView* {
                return runtime.views.size() == round + 1 ? runtime.views[round] : nullptr;
            });
            return view != nullptr;
        }));
        // Made as the first: the user agent and the bridge.
        running.on_main<bool>([&] {
            EXPECT_EQ(view->user_agent, kAgent);
            EXPECT_TRUE(std::any_of(view->scripts.begin(), view->scripts.end(),
                                    [](const std::string& script) {
                                        return script.find("__KELVO_SHELL__") != std::string::npos;
                                    }));
            return true;
        });
        // A failed load of the app reaches the watcher's load flags and the log.
        test_support::clear_host_log();
        main->flags.load_outcome->store(LoadOutcome::NoFailure);
        ASSERT_TRUE(main->window.navigate(url::Url::parse(kUnreachable).value()).ok());
        ASSERT_TRUE(eventually(
            [&] { return main->flags.load_outcome->load() == LoadOutcome::NetworkFailure; }));
        EXPECT_TRUE(logged("nav failed status=12 CannotConnect toward=app"));
    }
    running.stop();
    EXPECT_EQ(running.code(), 0);
}

}  // namespace
}  // namespace kelvo::host
