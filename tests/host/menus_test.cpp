/*
 * Builds the host's menu bar and tray on the headless backend and checks what they show and how
 * they behave. Each test starts a RunningApp, runs the host builders on the main thread through
 * on_main, and compares entries as the one-line texts made by describe. Resizes records the
 * window's reported inner heights through a window-event handler that is registered on the builder
 * before the app starts, which lets the menu-bar tests trace the requests that restore the inner
 * height. The last test registers recorders around the two menu handlers to show the order in
 * which handlers see each menu event.
 */
#include "host/menus.h"

#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "config/window_icon.h"
#include "host/run_state.h"
#include "tests/host/app_support.h"

namespace kelvo::host {
namespace {

using shell::headless::MouseButton;
using shell::headless::Operation;
using test_support::host_context;
using test_support::RunningApp;
using test_support::wait_until;

// What a menu entry shows, as one comparable line: "item <id> <text> on|off", "separator",
// "submenu <text> on|off".
std::string describe(const shell::MenuEntry& entry) {
    // Entries are told apart by variant alternative; any alternative other than item or separator
    // is read as a submenu, and std::get would throw if it were not one.
    if (const auto* item = std::get_if<shell::MenuItem>(&entry)) {
        return "item " + item->id() + " " + item->text().value() + " " +
               (item->is_enabled().value() ? "on" : "off");
    }
    if (std::holds_alternative<shell::Separator>(entry)) {
        return "separator";
    }
    const auto& submenu = std::get<shell::Submenu>(entry);
    return "submenu " + submenu.text().value() + " " +
           (submenu.is_enabled().value() ? "on" : "off");
}

std::vector<std::string> describe_all(const std::vector<shell::MenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        out.push_back(describe(entry));
    }
    return out;
}

// The inner heights a window reported, in order.
struct Resizes {
    // Guards heights between the window-event handler and seen().
    std::mutex mutex;
    std::vector<std::uint32_t> heights;

    // Must run before the app is built, since the handler goes on the builder; it captures this,
    // so the Resizes must outlive the app.
    void attach(shell::AppBuilder& builder) {
        builder.on_window_event([this](shell::Window&, const shell::WindowEvent& event) {
            // Only Resized events count, and only their heights are kept.
            if (event.kind() == shell::WindowEvent::Kind::Resized) {
                std::lock_guard lock(mutex);
                heights.push_back(event.size().height);
            }
        });
    }
    std::vector<std::uint32_t> seen() {
        // Returns a copy taken under the lock.
        std::lock_guard lock(mutex);
        return heights;
    }
};

shell::AppBuilder recording(Resizes& resizes) {
    shell::AppBuilder builder;
    resizes.attach(builder);
    return builder;
}

// Runs `fn` on the application's main thread, as setup would, and waits for it.
template <typename Fn>
auto on_main(RunningApp& running, Fn fn) {
    using T = decltype(fn());
    // fn is captured by reference and run on the main thread; value() yields its result to the
    // caller.
    return running.backend->on_main<T>([&]() -> Result<T> { return fn(); }).value();
}

shell::Window main_window(RunningApp& running) {
    // Assumes window "main" exists; the optional is dereferenced unchecked.
    return *running.app().get_window("main");
}

TEST(MenuBar, HoldsOneProductSubmenuWithTheTwoItemsAndKeepsTheInnerHeight) {
    Resizes resizes;
    RunningApp running{recording(resizes), host_context()};
    // No menu bar before build_menu_bar runs.
    ASSERT_FALSE(running.backend->has_menu_bar("main").value());
    ASSERT_TRUE(
        on_main(running, [&] { return build_menu_bar(running.app(), main_window(running)).ok(); }));

    auto menu = running.app().menu().value();
    ASSERT_TRUE(menu.has_value());
    auto entries = menu->items().value();
    // The bar holds one submenu, whose two items are checked next.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(describe(entries[0]), "submenu كلفو on");
    EXPECT_EQ(describe_all(std::get<shell::Submenu>(entries[0]).items().value()),
              (std::vector<std::string>{"item go-app كلفو on", "item go-scanner الماسح on"}));
    // After the build the backend reports a menu bar on window "main".
    EXPECT_TRUE(running.backend->has_menu_bar("main").value());

    // The bar took 20 px of the 820 px inner area. The headless window resizes its inner area
    // exactly, so the first request (820 + 20) overshoots and the second corrects it.
    EXPECT_EQ(resizes.seen(), (std::vector<std::uint32_t>{800, 840, 820}));
    EXPECT_EQ(main_window(running).inner_size().value(), (shell::PhysicalSize{1280, 820}));
}

TEST(MenuBar, FailsWithTheShellsErrorWhenTheMenuCannotBeSet) {
    RunningApp running{shell::AppBuilder(), host_context()};
    // The backend's error text is passed through by build_menu_bar unchanged.
    running.backend->inject_failure(Operation::SetMenu, "no menu bar here");
    auto built =
        on_main(running, [&] { return build_menu_bar(running.app(), main_window(running)); });
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "no menu bar here");
}

TEST(MenuBar, RestoresTheInnerHeightInAtMostTwoRequests) {
    using Backend = shell::headless::HeadlessBackend;
    struct Case {
        const char* name;
        // The window's greatest inner height, when it has one.
        std::optional<double> max_height;
        double height = 820;
        // Applied before the menu bar is attached.
        std::function<void(Backend&, const shell::Window&)> prepare;
        // The inner heights the window reported from the menu bar on.
        std::vector<std::uint32_t> heights;
    } cases[] = {
        // As where resizing ignores the menu bar, which then takes its share again: 840 -> 820.
        {"a resize that leaves out the menu bar: one request",
         {},
         820,
         [](Backend& b, const shell::Window&) { b.skew_inner_resizes(-20); },
         {800, 820}},
        // 840 lands at 840; 840 + (820 - 840) = 820.
        {"exact resizes: the second request corrects the first", {}, 820, nullptr, {800, 840, 820}},
        // Asks for 840 (820 + 20 missing) and gets 835; then for 840 + (820 - 835) = 825.
        {"a resize 5 px short: a second request corrects the first",
         {},
         820,
         [](Backend& b, const shell::Window&) { b.skew_inner_resizes(-5); },
         {800, 835, 820}},
        // 840 is held to 835 and lands at 830; 840 + (820 - 830) = 830 lands at 825; no third.
        {"still off after two requests: no third",
         835.0,
         820,
         [](Backend& b, const shell::Window&) { b.skew_inner_resizes(-5); },
         {800, 830, 825}},
        // 840 lands at 2840; 840 + (820 - 2840) is below 1.
        {"a second height below 1: no second request",
         {},
         820,
         [](Backend& b, const shell::Window&) { b.skew_inner_resizes(2000); },
         {800, 2840}},
        // 4294967290 + 20 is above 4294967295.
        {"a first height above 4294967295: no request", {}, 4294967290.0, nullptr, {4294967270}},
        {"maximized: no request",
         {},
         820,
         [](Backend&, const shell::Window& w) { ASSERT_TRUE(w.maximize().ok()); },
         {1030}},
        {"the maximized question fails: no request",
         {},
         820,
         [](Backend& b, const shell::Window&) { b.inject_failure(Operation::IsMaximized, "no"); },
         {800}},
        {"the measurement fails: no request",
         {},
         820,
         [](Backend& b, const shell::Window&) { b.inject_failure(Operation::InnerSize, "no"); },
         {800}},
        {"the resize fails: nothing more",
         {},
         820,
         [](Backend& b, const shell::Window&) { b.inject_failure(Operation::SetInnerSize, "no"); },
         {800}},
    };
    // Each case runs on a fresh app. The second request is the first plus (target − measured):
    // with a 5 px short skew, 840 lands at 835, then 840 + (820 − 835) = 825 lands at 820.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::ShellContext context = host_context();
        context.config.windows[0].height = c.height;
        context.config.windows[0].max_height = c.max_height;
        Resizes resizes;
        RunningApp running{recording(resizes), std::move(context)};
        if (c.prepare) {
            // Prepared before the menu bar is attached, so a skew or injected failure applies from
            // the first request on.
            c.prepare(*running.backend, main_window(running));
        }
        // Heights reported before the menu bar was attached are dropped from the comparison.
        const std::size_t before = resizes.seen().size();
        ASSERT_TRUE(on_main(
            running, [&] { return build_menu_bar(running.app(), main_window(running)).ok(); }));
        auto seen = resizes.seen();
        seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(seen, c.heights);
    }
}

TEST(Tray, HasItsSevenEntriesTooltipIconAndMenuOnALeftClick) {
    RunningApp running{shell::AppBuilder(), host_context()};
    // The tray is built on the main thread, like the menu bar.
    auto built = on_main(running, [&] { return build_tray(running.app(), 9); });
    ASSERT_TRUE(built.ok()) << built.error();
    auto tray = running.app().tray_by_id("kelvo");
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->id(), "kelvo");

    auto menu = tray->menu().value();
    ASSERT_TRUE(menu.has_value());
    // The tray repeats the menu bar's two items, then a separator; pause and resume start
    // disabled, while open and quit are enabled.
    EXPECT_EQ(describe_all(menu->items().value()), (std::vector<std::string>{
                                                       "item go-app كلفو on",
                                                       "item go-scanner الماسح on",
                                                       "separator",
                                                       "item pause أوقف الفحص مؤقتًا off",
                                                       "item resume استأنف الفحص off",
                                                       "item open افتح النافذة on",
                                                       "item quit إنهاء on",
                                                   }));
    // The tooltip byte for byte: "كلفو", blank, U+2014, blank, "في انتظار الفحص".
    EXPECT_EQ(tray->tooltip().value(),
              "\xD9\x83\xD9\x84\xD9\x81\xD9\x88\x20\xE2\x80\x94\x20"
              "\xD9\x81\xD9\x8A\x20\xD8\xA7\xD9\x86\xD8\xAA\xD8\xB8\xD8\xA7\xD8\xB1\x20"
              "\xD8\xA7\xD9\x84\xD9\x81\xD8\xAD\xD8\xB5");
    auto icon = tray->icon().value();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width(), 32u);
    EXPECT_EQ(icon->height(), 32u);
    // The tray icon is the bundled 32 by 32 window icon, compared byte for byte.
    EXPECT_EQ(icon->rgba(), std::vector<std::uint8_t>(config::WINDOW_ICON_RGBA.begin(),
                                                      config::WINDOW_ICON_RGBA.end()));
    EXPECT_TRUE(tray->shows_menu_on_left_click().value());
    // Both mouse buttons open the menu.
    EXPECT_TRUE(running.backend->click_tray("kelvo", MouseButton::Left).value());
    EXPECT_TRUE(running.backend->click_tray("kelvo", MouseButton::Right).value());

    // The handles kept for the tray status poller are the tray's own "pause" and "resume".
    EXPECT_EQ(built->tray.id(), "kelvo");
    EXPECT_EQ(built->pause_item.id(), "pause");
    EXPECT_EQ(built->resume_item.id(), "resume");
    // Enabling the returned handle changes the item shown in the tray's own menu, so the handles
    // and the menu share the same item.
    ASSERT_TRUE(built->pause_item.set_enabled(true).ok());
    EXPECT_EQ(describe(menu->items().value()[3]), "item pause أوقف الفحص مؤقتًا on");
    // Disabled items cannot be picked.
    EXPECT_FALSE(running.backend->click_tray_menu_item("kelvo", "resume").ok());
}

TEST(Tray, FailsWithoutADefaultWindowIconAfterTheMenuBarStands) {
    config::ShellContext context = host_context();
    // An empty window icon leaves the app without a default window icon, which the tray needs.
    context.window_icon = {};
    RunningApp running{shell::AppBuilder(), std::move(context)};
    ASSERT_FALSE(running.app().default_window_icon().has_value());
    ASSERT_TRUE(
        on_main(running, [&] { return build_menu_bar(running.app(), main_window(running)).ok(); }));
    auto built = on_main(running, [&] { return build_tray(running.app(), 9); });
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "the tray icon is not bundled");
    EXPECT_FALSE(running.app().tray_by_id("kelvo").has_value());
    // The menu bar built before the failure stays in place, and no tray is left behind.
    EXPECT_TRUE(running.backend->has_menu_bar("main").value());

    // The same error text comes from the helper when it is given no icon.
    EXPECT_EQ(tray_icon_missing_error(std::nullopt).error(), "the tray icon is not bundled");
}

TEST(Tray, FailsWithTheShellsErrorWhenTheTrayCannotBeShown) {
    RunningApp running{shell::AppBuilder(), host_context()};
    // The backend's error text is passed through by build_tray unchanged.
    running.backend->inject_failure(Operation::CreateTray, "no notification area");
    auto built = on_main(running, [&] { return build_tray(running.app(), 9); });
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "no notification area");
}

// Every menu event reaches the menu bar's handler first and the tray's second. Recorders added
// before, between and after them see, for "go-app" and "open", where the window came forward.
TEST(MenuHandlers, BothHandlersSeeEveryEventOfEitherMenuTheMenuBarsFirst) {
    struct Seen {
        std::string recorder;
        std::string id;
        bool visible;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    RunningApp running{shell::AppBuilder(), host_context()};
    // Each recorder notes its name, the event id and whether window "main" was visible when it
    // ran.
    auto recorder = [&](std::string name) {
        return [&, name](shell::AppHandle& app, const shell::MenuEvent& event) {
            bool visible = app.get_window("main")->is_visible().value();
            std::lock_guard lock(mutex);
            seen.push_back({name, event.id, visible});
        };
    };
    // Registration order is recorder, menu bar, recorder, tray, recorder; && stops at the first
    // failure, so later parts are then not registered.
    ASSERT_TRUE(on_main(running, [&] {
        auto& app = running.app();
        return app.on_menu_event(recorder("before")).ok() &&
               build_menu_bar(app, main_window(running)).ok() &&
               app.on_menu_event(recorder("between")).ok() && build_tray(app, 9).ok() &&
               app.on_menu_event(recorder("after")).ok();
    }));
    auto click = [&](const char* where, const std::string& id) {
        // Hides the window first, so the recorded visibility shows which handler brought it
        // forward; then waits until all three recorders have seen the event.
        ASSERT_TRUE(main_window(running).hide().ok());
        {
            std::lock_guard lock(mutex);
            seen.clear();
        }
        auto clicked = std::string(where) == "tray"
                           ? running.backend->click_tray_menu_item("kelvo", id)
                           : running.backend->click_menu_bar_item("main", id);
        ASSERT_TRUE(clicked.ok()) << clicked.error();
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return seen.size() == 3;
        }));
    };
    // Joins the records into one line in the order the handlers ran.
    auto visibility = [&] {
        std::lock_guard lock(mutex);
        std::string out;
        for (const auto& s : seen) {
            out += s.recorder + ":" + s.id + ":" + (s.visible ? "shown " : "hidden ");
        }
        return out;
    };

    // "go-app" from either menu is served by the menu bar's handler, between the first two.
    for (const char* where : {"menu bar", "tray"}) {
        SCOPED_TRACE(where);
        click(where, "go-app");
        // The window is hidden for "before" and shown for "between", so the menu bar's handler
        // showed it, whichever menu was clicked.
        EXPECT_EQ(visibility(), "before:go-app:hidden between:go-app:shown after:go-app:shown ");
    }
    // "open" is the tray handler's, which runs after the menu bar's.
    click("tray", "open");
    // For "open" the window is still hidden at "between", so the handler registered with the tray,
    // which runs after the menu bar's, showed it.
    EXPECT_EQ(visibility(), "before:open:hidden between:open:hidden after:open:shown ");
}

}  // namespace
}  // namespace kelvo::host
