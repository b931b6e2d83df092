// Windows: handles used from other threads, close requests, geometry and window events.
#include "shell/window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "harness.h"

namespace kelvo::shell {
namespace {

using test_support::context_with;
using test_support::RunningApp;
using test_support::window_config;

// Both windows come from the shell context, so RunningApp creates them at start, "about" after
// "main".
config::ShellContext two_windows() {
    return context_with({window_config("main"), window_config("about")});
}

TEST(Window, ACloseHandlerKeepsMainOpenAndOtherWindowsClose) {
    std::mutex mutex;
    std::vector<std::string> seen;
    AppBuilder builder;
    // The handler may run on a thread other than the test's, so seen is written under the mutex
    // and read only under the lock at the end.
    builder.on_window_event([&](Window& window, const WindowEvent& event) {
        if (event.kind() == WindowEvent::Kind::CloseRequested && window.label() == "main") {
            // Only the exact label "main" is kept: prevent_close stops the destruction, and hide
            // makes the window look closed.
            event.prevent_close();
            (void)window.hide();
        }
        if (event.kind() == WindowEvent::Kind::CloseRequested ||
            event.kind() == WindowEvent::Kind::Destroyed) {
            std::lock_guard lock(mutex);
            seen.push_back(window.label() + (event.kind() == WindowEvent::Kind::Destroyed
                                                 ? " destroyed"
                                                 : " close-requested"));
        }
    });
    RunningApp running(std::move(builder), two_windows());
    auto main_window = running.app().get_window("main");
    auto about = running.app().get_window("about");
    ASSERT_TRUE(main_window && about);

    // The close arrives through the backend, so the handler above receives CloseRequested and
    // decides the outcome.
    ASSERT_TRUE(running.backend->user_close("main").ok());
    EXPECT_TRUE(running.app().get_window("main").has_value());
    // value_or(true) makes a failed query fail this check instead of passing it.
    EXPECT_EQ(main_window->is_visible().value_or(true), false) << "closing main only hides it";

    // close() on "about" also raises CloseRequested, which the handler lets through, and then
    // Destroyed, as the recorded order shows.
    ASSERT_TRUE(about->close().ok());
    EXPECT_FALSE(running.app().get_window("about").has_value());
    // The handle outlives its window; calls on it fail with this text.
    auto gone = about->show();
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "the window is closed");

    // A window whose label merely starts with "main" is not kept.
    auto other = WindowBuilder::from_config(running.app(), window_config("main2"));
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE(other->build().ok());
    ASSERT_TRUE(running.backend->user_close("main2").ok());
    EXPECT_FALSE(running.app().get_window("main2").has_value());

    std::lock_guard lock(mutex);
    // "main" has no destroyed entry because its close was prevented.
    EXPECT_THAT(seen, ::testing::ElementsAre("main close-requested", "about close-requested",
                                             "about destroyed", "main2 close-requested",
                                             "main2 destroyed"));
}

TEST(Window, HandlesFromAWorkerActOnTheMainThreadAndWait) {
    std::atomic<int> off_main_events{0};
    AppBuilder builder;
    builder.on_window_event([&](Window& window, const WindowEvent&) {
        // Counts events delivered off the main thread; the final check expects none, even though
        // every call in this test comes from another thread.
        if (!window.app().is_main_thread()) {
            ++off_main_events;
        }
    });
    auto config = context_with({window_config("main")});
    RunningApp running(std::move(builder), std::move(config));
    auto window = running.app().get_window("main");
    ASSERT_TRUE(window.has_value());
    // The test body runs off the main thread, so each Window call below is carried to the main
    // thread and waits for its answer.
    EXPECT_FALSE(running.app().is_main_thread());

    // The host's "bring forward": unminimize, show, focus, from another thread.
    ASSERT_TRUE(window->minimize().ok());
    ASSERT_TRUE(window->hide().ok());
    // Hiding a minimized window leaves it without focus, so each of the three calls that follow
    // has to undo one part.
    EXPECT_FALSE(window->is_focused().value());
    ASSERT_TRUE(window->unminimize().ok());
    ASSERT_TRUE(window->show().ok());
    ASSERT_TRUE(window->focus().ok());
    EXPECT_TRUE(window->is_visible().value());
    EXPECT_FALSE(window->is_minimized().value());
    EXPECT_TRUE(window->is_focused().value());

    // Several workers at once: every call gets its own answer.
    std::vector<std::thread> workers;
    std::atomic<int> right{0};
    for (std::uint32_t i = 0; i < 8; ++i) {
        // i is captured by value, so each thread sets its own title, while window is shared by
        // reference and used from eight threads at once.
        workers.emplace_back([&, i] {
            auto title = "title " + std::to_string(i);
            if (window->set_title(title).ok() && window->title().ok()) {
                ++right;
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // All eight set and get pairs succeeded.
    EXPECT_EQ(right.load(), 8);
    EXPECT_EQ(off_main_events.load(), 0);
}

TEST(Window, GeometryFollowsTheSettingsAndTheMenuBar) {
    auto config = context_with({window_config("main")});
    RunningApp running(AppBuilder(), std::move(config));
    auto window = running.app().get_window("main");
    ASSERT_TRUE(window.has_value());
    // Outer position worked out: (1920 - 1280) / 2 = 320, and (1080 - 820 - 30) / 2 = 115.
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize{1280, 820}));
    // Centred on the 1920 x 1080 screen, the 30-pixel title bar included.
    EXPECT_EQ(window->outer_position().value(), (PhysicalPosition{320, 115}));

    // An application menu takes its height from the inner area.
    auto item = MenuItem::create(running.app(), "go-app", "App", true);
    ASSERT_TRUE(item.ok());
    auto menu = Menu::create(running.app(), {*item});
    ASSERT_TRUE(menu.ok());
    // set_menu returns the menu it replaced; an empty optional means there was none.
    auto previous = running.app().set_menu(*menu);
    ASSERT_TRUE(previous.ok());
    EXPECT_FALSE(previous->has_value());
    // The menu bar takes 820 - 800 = 20 pixels from the inner height.
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize{1280, 800}));
    EXPECT_TRUE(running.backend->has_menu_bar("main").value());

    // The inner size cannot go below the minimum; maximizing fills the screen.
    ASSERT_TRUE(window->set_inner_size({100, 100}).ok());
    // 960 x 640 is the smallest inner size this window takes, so the 100 x 100 request is raised
    // to it.
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize{960, 640}));
    ASSERT_TRUE(window->set_inner_size({1280, 820}).ok());
    // With the menu bar present, set_inner_size still sets the inner area itself, so 820 is
    // reached again.
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize{1280, 820}));
    ASSERT_TRUE(window->maximize().ok());
    EXPECT_TRUE(window->is_maximized().value());
    // 1080 less the 30-pixel title bar and the 20-pixel menu bar leaves 1030.
    EXPECT_EQ(window->inner_size().value(), (PhysicalSize{1920, 1030}));

    // A window made later shows the application menu too.
    auto later = WindowBuilder::from_config(running.app(), window_config("later"));
    ASSERT_TRUE(later.ok());
    ASSERT_TRUE(later->build().ok());
    // A window built after set_menu gets the menu bar as well.
    EXPECT_TRUE(running.backend->has_menu_bar("later").value());
}

TEST(Window, BuildingFailsForABadOrTakenLabelOrARefusingPlatform) {
    auto config = context_with({window_config("main")});
    RunningApp running(AppBuilder(), std::move(config));

    // from_config accepts the config; the label clash is caught only by build.
    auto taken = WindowBuilder::from_config(running.app(), window_config("main"));
    ASSERT_TRUE(taken.ok());
    auto built = taken->build();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "a window with the label `main` already exists");

    auto bad = WindowBuilder::from_config(running.app(), window_config("main window"));
    // A label containing a space is refused before any window is made.
    ASSERT_FALSE(bad.ok());

    // The injected failure makes window creation fail; build passes the backend's text through
    // unchanged, and no window is registered under the label.
    running.backend->inject_failure(headless::Operation::CreateWindow, "no display");
    auto refused = WindowBuilder::from_config(running.app(), window_config("other"));
    ASSERT_TRUE(refused.ok());
    auto result = refused->build();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no display");
    EXPECT_FALSE(running.app().get_window("other").has_value());
}

TEST(Window, FocusMovesBetweenWindowsWithEvents) {
    std::mutex mutex;
    std::vector<std::string> focus;
    AppBuilder builder;
    builder.on_window_event([&](Window& window, const WindowEvent& event) {
        if (event.kind() == WindowEvent::Kind::Focused) {
            std::lock_guard lock(mutex);
            focus.push_back(window.label() + (event.has_focus() ? " +" : " -"));
        }
    });
    RunningApp running(std::move(builder), two_windows());
    auto main_window = running.app().get_window("main");
    // At creation "main" gained focus and then lost it to "about"; focus() takes it back.
    ASSERT_TRUE(main_window->focus().ok());
    ASSERT_TRUE(main_window->hide().ok());
    std::lock_guard lock(mutex);
    // "about" was created last and took the focus; "main" takes it back, then loses it by hiding.
    EXPECT_THAT(focus, ::testing::ElementsAre("main +", "main -", "about +", "about -", "main +",
                                              "main -"));
}

}  // namespace
}  // namespace kelvo::shell
