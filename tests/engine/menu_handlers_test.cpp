/*
 * Checks how menu commands steer the main window. scanner_page maps an engine status and an
 * optional scanner origin to either a local page or the engine's root URL, and the Menus fixture
 * drives that mapping through real menu-bar and tray clicks on a headless app. Each fixture test
 * calls build first, which registers a ShellState unless told not to and builds both menus. Each
 * click is followed by waiting for the window's URL and checking that the window came forward,
 * meaning visible, not minimized and focused. Other cases cover a poisoned status lock, the HTTP
 * requests for pause and resume, byte-exact id matching and the exit code of quit.
 */
#include "engine/menu_handlers.h"

#include <gtest/gtest.h>

#include "engine/tray_status.h"
#include "host/menus.h"
#include "host/run_state.h"
#include "host/window_helpers.h"
#include "tests/fixtures/loopback_server.h"
#include "tests/host/app_support.h"

namespace kelvo::engine {
namespace {

using host::EngineStatus;
using host::ShellState;
using host::test_support::host_context;
using host::test_support::RunningApp;
using host::test_support::shown;
using host::test_support::wait_for_url;
using host::test_support::wait_until;
using Kind = ScannerPage::Kind;

// Ready with no origin falls back to the unavailable page, the same as Unavailable, so Ready alone
// never yields a URL. When a URL is shown, the origin gains a trailing slash.
TEST(ScannerPage, ShowsThePageForEachEngineStatus) {
    const std::optional<std::string> origin = "http://127.0.0.1:41234";
    struct Case {
        EngineStatus status;
        std::optional<std::string> origin;
        ScannerPage page;
    } cases[] = {
        {EngineStatus::Starting, origin, {Kind::LocalPage, "scanner-starting.html"}},
        {EngineStatus::Ready, origin, {Kind::Url, "http://127.0.0.1:41234/"}},
        {EngineStatus::Ready, std::nullopt, {Kind::LocalPage, "engine-unavailable.html"}},
        {EngineStatus::Failed, origin, {Kind::LocalPage, "engine-failed.html"}},
        {EngineStatus::Unavailable, std::nullopt, {Kind::LocalPage, "engine-unavailable.html"}},
        {EngineStatus::Lost, origin, {Kind::LocalPage, "engine-lost.html"}},
    };
    for (const auto& c : cases) {
        // Two cases share the Ready status, so the trace names the origin as well, printing "none"
        // for nullopt.
        SCOPED_TRACE(std::string(host::engine_status_name(c.status)) + " " +
                     c.origin.value_or("none"));
        EXPECT_EQ(scanner_page(c.status, c.origin), c.page);
    }
}

// The host's menus on a headless application, with a `ShellState` whose engine listens on
// `engine_port`, and an app server that answers every page.
class Menus : public ::testing::Test {
protected:
    void SetUp() override {
        // Every request gets a 200 with a fixed body, so navigation to any URL completes and
        // wait_for_url can observe it.
        running.backend->set_loader([](const shell::headless::PageRequest&) {
            return shell::headless::PageResponse::page(200, "<html>page</html>");
        });
    }

    // The port is kept for tests that call handle_tray_menu directly. With with_state false, state
    // stays null, so set_status must not be called afterwards.
    void build(std::uint16_t engine_port, bool with_state = true) {
        port = engine_port;
        if (with_state) {
            state = std::make_shared<ShellState>("https://kelvo.io",
                                                 "http://127.0.0.1:" + std::to_string(engine_port));
            ASSERT_TRUE(running.app().manage(state));
        }
        // on_main runs the lambda on the app's main thread and value() yields its result. The &&
        // short-circuits, so the tray is not built if the menu bar fails.
        bool built = running.backend
                         ->on_main<bool>([&]() -> Result<bool> {
                             auto window = running.app().get_window("main");
                             return host::build_menu_bar(running.app(), *window).ok() &&
                                    host::build_tray(running.app(), engine_port).ok();
                         })
                         .value();
        ASSERT_TRUE(built);
    }

    shell::Window window() { return *running.app().get_window("main"); }
    std::string local(const std::string& page) {
        return running.app().local_page_origin() + "/" + page;
    }
    // Writes the status through the lock guard, which requires build to have created state.
    void set_status(EngineStatus status) { *state->engine_status.lock() = status; }
    void show(const std::string& url) {
        host::navigate_window(window(), url);
        ASSERT_TRUE(wait_for_url(running, "main", url));
    }
    // Minimizing and hiding leaves the window in a state that forward() rejects, so a later true
    // can only come from the clicked handler.
    void put_back() {
        ASSERT_TRUE(window().minimize().ok());
        ASSERT_TRUE(window().hide().ok());
    }
    // All three checks must hold; a visible but unfocused window does not count.
    bool forward() {
        return window().is_visible().value() && !window().is_minimized().value() &&
               window().is_focused().value();
    }
    // Only "tray" selects the tray; any other value clicks the main window's menu bar, so "menu
    // bar" is just a label.
    void click(const std::string& where, const std::string& id) {
        auto clicked = where == "tray" ? running.backend->click_tray_menu_item("kelvo", id)
                                       : running.backend->click_menu_bar_item("main", id);
        ASSERT_TRUE(clicked.ok()) << clicked.error();
    }

    RunningApp running{shell::AppBuilder(), host_context()};
    std::shared_ptr<ShellState> state;
    std::uint16_t port = 0;
};

TEST_F(Menus, GoScannerShowsThePageOfTheEngineStatusFromEitherMenu) {
    build(fixtures::unused_loopback_port());
    // The Ready case expects the managed scanner origin plus a trailing slash.
    const std::string engine_root = *state->scanner_origin + "/";
    struct Case {
        EngineStatus status;
        std::string page;
    } cases[] = {
        {EngineStatus::Starting, local("scanner-starting.html")},
        {EngineStatus::Ready, engine_root},
        {EngineStatus::Failed, local("engine-failed.html")},
        {EngineStatus::Unavailable, local("engine-unavailable.html")},
        {EngineStatus::Lost, local("engine-lost.html")},
    };
    // Each case first navigates away, hides the window and sets the status, so every wait proves
    // that this click caused the navigation.
    for (const char* where : {"menu bar", "tray"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(where) + " " +
                         std::string(host::engine_status_name(c.status)));
            show("https://kelvo.io/scans");
            put_back();
            set_status(c.status);
            click(where, "go-scanner");
            EXPECT_TRUE(wait_for_url(running, "main", c.page)) << shown(running, "main");
            EXPECT_TRUE(forward());
        }
    }
}

// The guard is still alive when the exception leaves the block, which poisons the lock. Although
// Ready was set, go-scanner must then show the lost page.
TEST_F(Menus, GoScannerShowsTheLostPageWhenTheStatusLockIsPoisoned) {
    build(fixtures::unused_loopback_port());
    set_status(EngineStatus::Ready);
    try {
        auto lock = state->engine_status.lock();
        throw std::runtime_error("the watchdog failed while holding it");
    } catch (const std::runtime_error&) {
    }
    click("tray", "go-scanner");
    EXPECT_TRUE(wait_for_url(running, "main", local("engine-lost.html")));
}

// go-app ignores both the engine status and the current page, including its query string, and
// always shows the local starting page.
TEST_F(Menus, GoAppShowsTheStartPageWhateverTheWindowShows) {
    build(fixtures::unused_loopback_port());
    for (EngineStatus status : {EngineStatus::Starting, EngineStatus::Ready, EngineStatus::Lost}) {
        for (const char* where : {"menu bar", "tray"}) {
            SCOPED_TRACE(std::string(where) + " " + std::string(host::engine_status_name(status)));
            set_status(status);
            show("https://kelvo.io/scans?id=3");
            put_back();
            click(where, "go-app");
            EXPECT_TRUE(wait_for_url(running, "main", local("starting.html")));
            EXPECT_TRUE(forward());
        }
    }
}

// open must not navigate. If it had queued a page change, that change could replace the later
// page, so the final equality shows none was queued.
TEST_F(Menus, OpenBringsTheWindowForwardAndLeavesItsPage) {
    build(fixtures::unused_loopback_port());
    for (EngineStatus status : {EngineStatus::Starting, EngineStatus::Ready, EngineStatus::Failed,
                                EngineStatus::Unavailable, EngineStatus::Lost}) {
        SCOPED_TRACE(std::string(host::engine_status_name(status)));
        set_status(status);
        show("https://kelvo.io/settings");
        put_back();
        click("tray", "open");
        ASSERT_TRUE(wait_until([&] { return forward(); }));
        // A later navigation proves no page change was queued before it.
        show(local("offline.html"));
        EXPECT_EQ(shown(running, "main"), local("offline.html"));
    }
}

// With no ShellState managed there is no status to read, so go-scanner only raises the window.
TEST_F(Menus, WithoutShellStateGoScannerOnlyBringsTheWindowForward) {
    build(fixtures::unused_loopback_port(), /*with_state=*/false);
    show("https://kelvo.io/scans");
    put_back();
    click("menu bar", "go-scanner");
    ASSERT_TRUE(wait_until([&] { return forward(); }));
    show(local("offline.html"));
    EXPECT_EQ(shown(running, "main"), local("offline.html"));
}

// The server answers each connection with a minimal 200 reply. Both items are enabled by hand
// because no status poller runs here.
TEST_F(Menus, PauseAndResumeArePostedToTheEngine) {
    fixtures::LoopbackServer engine({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
    build(engine.port());
    // As the tray status poller does when the engine allows them.
    auto menu = running.app().tray_by_id("kelvo")->menu().value();
    for (const char* id : {"pause", "resume"}) {
        ASSERT_TRUE(menu->find(id).value()->set_enabled(true).ok());
    }
    click("tray", "pause");
    click("tray", "resume");
    ASSERT_TRUE(engine.wait_for_connections(2));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(engine.port()) + "\r\n";
    // Each command is one connection in click order: a POST with an empty body, a Host header
    // naming the port, Content-Length 0 and Connection close.
    EXPECT_EQ(engine.requests(), (std::vector<std::string>{
                                     "POST /control/pause HTTP/1.1\r\n" + host +
                                         "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                     "POST /control/resume HTTP/1.1\r\n" + host +
                                         "Content-Length: 0\r\nConnection: close\r\n\r\n",
                                 }));
}

// Nothing listens on the port, so the engine call fails. The handler still returns, leaves the
// item enabled and leaves the tooltip at Waiting.
TEST_F(Menus, PauseWithoutAnEngineReturnsAndChangesNothing) {
    build(fixtures::unused_loopback_port());
    show("https://kelvo.io/scans");
    auto pause = running.app().tray_by_id("kelvo")->menu().value()->find("pause").value();
    ASSERT_TRUE(pause->set_enabled(true).ok());
    click("tray", "pause");
    // The main thread is free again: a later page change goes through.
    show(local("offline.html"));
    EXPECT_TRUE(pause->is_enabled().value());
    EXPECT_EQ(running.app().tray_by_id("kelvo")->tooltip().value(),
              tray_tooltip(TrayStatus::Waiting));
}

// Case changes, a trailing space and the empty id match no handler. The window stays hidden, no
// page change is queued, and the app keeps running despite the quit variants.
TEST_F(Menus, IdsAreComparedByteForByte) {
    build(fixtures::unused_loopback_port());
    show("https://kelvo.io/scans");
    put_back();
    bool done = running.backend
                    ->on_main<bool>([&]() -> Result<bool> {
                        for (const char* id :
                             {"Go-App", "go-app ", "GO-SCANNER", "Open", "quit ", "QUIT", ""}) {
                            // Both handlers are called directly on the main thread with every id,
                            // bypassing the click path.
                            handle_app_menu(running.app(), {id});
                            handle_tray_menu(port, running.app(), {id});
                        }
                        return true;
                    })
                    .value();
    ASSERT_TRUE(done);
    EXPECT_FALSE(window().is_visible().value());
    show(local("offline.html"));
    EXPECT_EQ(shown(running, "main"), local("offline.html"));
}

// wait_exit returns the app's exit code.
TEST_F(Menus, QuitEndsTheApplicationWithCodeZero) {
    build(fixtures::unused_loopback_port());
    click("tray", "quit");
    EXPECT_EQ(running.wait_exit(), 0);
}

}  // namespace
}  // namespace kelvo::engine
