// Menus and tray icons: events to every handler in order, changes from other threads, clicks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "harness.h"
#include "shell/menu.h"
#include "shell/tray.h"

namespace kelvo::shell {
namespace {

using test_support::context_with;
using test_support::RunningApp;
using test_support::window_config;

// A 2 × 2 RGBA icon needs 2 × 2 × 4 = 16 bytes, all 0xff here; value() relies on from_rgba
// succeeding.
Icon small_icon() {
    std::vector<std::uint8_t> pixels(2 * 2 * 4, 0xff);
    return Icon::from_rgba(pixels, 2, 2).value();
}

// The menu bar and tray of a small tray application, built in setup.
struct Fixture {
    // Guards calls, because handlers and test threads may record and read at the same time;
    // recorded returns a copy taken under the lock.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Kept so the tests can enable and disable the item later, including from another thread.
    std::optional<MenuItem> pause;

    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    AppBuilder builder() {
        AppBuilder builder;
        builder.setup([this](AppHandle& app) -> Result<void> {
            // The menu bar and the tray menu each get an item with the id "go-app".
            auto go = MenuItem::create(app, "go-app", "App", true);
            auto submenu = Submenu::create(app, "Product", true, {*go});
            auto bar = Menu::create(app, {*submenu});
            if (!bar.ok() || !app.set_menu(*bar).ok()) {
                return fail("menu bar");
            }
            (void)app.on_menu_event([this](AppHandle& h, const MenuEvent& e) {
                record("app " + e.id + (h.is_main_thread() ? "" : " off-main"));
            });
            auto tray_go = MenuItem::create(app, "go-app", "App", true);
            auto separator = Separator::create(app);
            // Created disabled, so clicks on it fail until it is enabled.
            pause = MenuItem::create(app, "pause", "Pause", false).value();
            auto quit = MenuItem::create(app, "quit", "Quit", true);
            auto tray_menu = Menu::create(app, {*tray_go, *separator, *pause, *quit});
            auto tray = TrayIconBuilder("tray")
                            .icon(small_icon())
                            .tooltip("waiting")
                            .menu(*tray_menu)
                            .show_menu_on_left_click(true)
                            .on_menu_event([this](AppHandle& h, const MenuEvent& e) {
                                record("tray " + e.id);
                                if (e.id == "quit") {
                                    h.exit(0);
                                }
                            })
                            .build(app);
            return tray.ok() ? Result<void>() : fail(tray.error());
        });
        return builder;
    }
};

TEST(Menus, EveryMenuEventReachesEveryHandlerInOrder) {
    Fixture fixture;
    auto config = context_with({window_config("main")});
    RunningApp running(fixture.builder(), std::move(config));

    ASSERT_TRUE(running.backend->click_menu_bar_item("main", "go-app").ok());
    ASSERT_TRUE(running.backend->click_tray_menu_item("tray", "go-app").ok());
    ASSERT_TRUE(running.backend->click_tray_menu_item("tray", "quit").ok());
    EXPECT_EQ(running.wait_exit(), 0);
    // Each click reaches the app handler first and then the tray handler, whether it came from the
    // bar or the tray; none arrives off the main thread.
    EXPECT_THAT(fixture.recorded(),
                ::testing::ElementsAre("app go-app", "tray go-app", "app go-app", "tray go-app",
                                       "app quit", "tray quit"));
}

TEST(Menus, ChangesFromAWorkerAreAppliedBeforeTheCallReturns) {
    Fixture fixture;
    RunningApp running(fixture.builder(), context_with());
    auto tray = running.app().tray_by_id("tray");
    ASSERT_TRUE(tray.has_value());

    // Disabled items cannot be picked.
    EXPECT_FALSE(running.backend->click_tray_menu_item("tray", "pause").ok());
    // A poller thread enables "pause" and sets the tooltip; once the calls return, the main
    // thread sees the new state.
    std::thread poller([&] {
        // Runs on the poller thread, not the main thread.
        EXPECT_TRUE(fixture.pause->set_enabled(true).ok());
        EXPECT_TRUE(tray->set_tooltip(std::string("scanning")).ok());
    });
    poller.join();
    // After join, the enabled state and tooltip set by the poller are already in effect.
    EXPECT_TRUE(running.backend->click_tray_menu_item("tray", "pause").ok());
    EXPECT_EQ(tray->tooltip().value(), std::optional<std::string>("scanning"));
    EXPECT_TRUE(fixture.pause->is_enabled().value());
    ASSERT_TRUE(fixture.pause->set_enabled(false).ok());
    EXPECT_FALSE(running.backend->click_tray_menu_item("tray", "pause").ok());
    // Only the one successful pick is recorded; the clicks on the disabled item produced no
    // events.
    EXPECT_THAT(fixture.recorded(), ::testing::ElementsAre("app pause", "tray pause"));
}

TEST(Menus, TheTrayMenuOpensOnALeftClickOnlyWhenAskedTo) {
    Fixture fixture;
    RunningApp running(fixture.builder(), context_with());
    auto tray = running.app().tray_by_id("tray");
    ASSERT_TRUE(tray.has_value());
    // The value tells whether the menu opened; a right click opens it in either setting.
    EXPECT_TRUE(running.backend->click_tray("tray", headless::MouseButton::Left).value());
    EXPECT_TRUE(running.backend->click_tray("tray", headless::MouseButton::Right).value());
    ASSERT_TRUE(tray->set_show_menu_on_left_click(false).ok());
    EXPECT_FALSE(running.backend->click_tray("tray", headless::MouseButton::Left).value());
    EXPECT_TRUE(running.backend->click_tray("tray", headless::MouseButton::Right).value());
    // The icon set at build time reads back equal to a freshly made one.
    EXPECT_EQ(tray->icon().value(), small_icon());
}

TEST(Menus, TrayAndMenuFailuresReachTheCaller) {
    RunningApp running(AppBuilder(), context_with());
    auto app = running.app();
    // A second tray with the same id is refused with a message naming the id.
    ASSERT_TRUE(TrayIconBuilder("tray").build(app).ok());
    auto twice = TrayIconBuilder("tray").build(app);
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error(), "a tray icon with the id `tray` already exists");

    // The backend's error text is passed on unchanged, and no tray is left registered under
    // "other".
    running.backend->inject_failure(headless::Operation::CreateTray, "no notification area");
    auto refused = TrayIconBuilder("other").build(app);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no notification area");
    EXPECT_FALSE(app.tray_by_id("other").has_value());

    // 15 bytes for 2 × 2 pixels is one short of the 16 RGBA needs.
    auto icon = Icon::from_rgba(std::vector<std::uint8_t>(15), 2, 2);
    ASSERT_FALSE(icon.ok());
    EXPECT_EQ(icon.error(), "an RGBA icon of 2 x 2 pixels needs 16 bytes, not 15");
}

TEST(Menus, AMenuFindsItemsInsideSubmenus) {
    RunningApp running(AppBuilder(), context_with());
    auto app = running.app();
    auto a = MenuItem::create(app, "a", "A", true).value();
    auto b = MenuItem::create(app, "b", "B", true).value();
    auto inner = Submenu::create(app, "Inner", true, {b}).value();
    auto menu = Menu::create(app, {a, Separator::create(app).value(), inner}).value();
    // find also searches inside submenus, so "b" is found under "Inner".
    auto found = menu.find("b").value();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->text().value(), "B");
    EXPECT_FALSE(menu.find("c").value().has_value());
    // items lists only the top level: a, the separator and the submenu, so three, with b not
    // counted.
    EXPECT_EQ(menu.items().value().size(), 3u);
}

}  // namespace
}  // namespace kelvo::shell
