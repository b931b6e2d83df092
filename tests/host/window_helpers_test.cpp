/*
 * Tests the host's window helpers against a running headless shell. Each fixture test drives a
 * helper, sometimes from a second thread joined before the checks, then polls the window's URL
 * with wait_for_url, since navigations commit later. The last test uses a lone LastAppUrl,
 * including after a holder of its lock failed.
 */
#include "host/window_helpers.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/host/app_support.h"

namespace kelvo::host {
namespace {

using shell::test_support::context_with;
using shell::test_support::RunningApp;
using shell::test_support::window_config;
using test_support::wait_for_url;

class WindowHelpers : public ::testing::Test {
protected:
    // Every fixture test starts from an app whose only window is labelled "main".
    RunningApp running{shell::AppBuilder(), context_with({window_config("main")})};

    shell::Window main_window() { return *running.app().get_window("main"); }
    std::string local(const std::string& page) {
        return running.app().local_page_origin() + "/" + page;
    }
};

TEST_F(WindowHelpers, ShowLocalPageJoinsThePageOntoTheLocalOrigin) {
    show_local_page(main_window(), "offline.html");
    EXPECT_TRUE(wait_for_url(running, "main", local("offline.html")));
    EXPECT_EQ(local("offline.html"), "http://kelvo.localhost/offline.html");

    // Whatever the window shows before, from another thread too.
    std::thread([&] { show_local_page(main_window(), "starting.html"); }).join();
    EXPECT_TRUE(wait_for_url(running, "main", local("starting.html")));
}

TEST_F(WindowHelpers, NavigateWindowIgnoresTextThatIsNotAnAbsoluteUrl) {
    show_local_page(main_window(), "offline.html");
    ASSERT_TRUE(wait_for_url(running, "main", local("offline.html")));
    // Each of these texts must be dropped; SCOPED_TRACE names the one that failed.
    for (const char* text : {"", "no scheme at all", "/starting.html", "http://"}) {
        SCOPED_TRACE(text);
        navigate_window(main_window(), text);
    }
    navigate_window(main_window(), local("engine-lost.html"));
    // The one valid URL is the only navigation that happened.
    EXPECT_TRUE(wait_for_url(running, "main", local("engine-lost.html")));
}

TEST_F(WindowHelpers, BringForwardRestoresShowsAndFocusesTheMainWindow) {
    auto window = main_window();
    ASSERT_TRUE(window.minimize().ok());
    ASSERT_TRUE(window.hide().ok());

    std::optional<shell::Window> forward;
    // Joining before the checks makes the write to forward visible on this thread.
    std::thread([&] { forward = bring_main_window_forward(running.app()); }).join();
    ASSERT_TRUE(forward.has_value());
    EXPECT_EQ(*forward, window);
    EXPECT_FALSE(window.is_minimized().value());
    EXPECT_TRUE(window.is_visible().value());
    EXPECT_TRUE(window.is_focused().value());
}

TEST(WindowHelpersWithoutMain, BringForwardFindsNoWindowByAnotherLabel) {
    RunningApp running{shell::AppBuilder(), context_with({window_config("main-2")})};
    // Only the exact label "main" counts; the other window is left shown as it was.
    EXPECT_FALSE(bring_main_window_forward(running.app()).has_value());
    EXPECT_TRUE(running.app().get_window("main-2")->is_visible().value());
}

TEST(ReadLastAppUrl, CopiesWithoutTakingAndGivesNothingWhenPoisoned) {
    LastAppUrl last;
    EXPECT_EQ(read_last_app_url(last), std::nullopt);
    *last.lock() = "https://kelvo.io/scans?id=3";
    EXPECT_EQ(read_last_app_url(last), "https://kelvo.io/scans?id=3");
    // A second equal read shows the first one copied the value rather than taking it.
    EXPECT_EQ(read_last_app_url(last), "https://kelvo.io/scans?id=3");

    try {
        // The lock is released while the exception unwinds, which poisons the LastAppUrl; reads
        // after that give nothing.
        auto lock = last.lock();
        throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_last_app_url(last), std::nullopt);
}

}  // namespace
}  // namespace kelvo::host
