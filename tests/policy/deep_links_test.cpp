// Deep links that reach the running host, and a second launch's hand-over.
#include "policy/deep_links.h"

#include <gtest/gtest.h>

#include "host/run_state.h"
#include "host/window_helpers.h"
#include "shell/deep_link.h"
#include "tests/host/app_support.h"

namespace kelvo::policy {
namespace {

using host::ShellState;
using host::test_support::host_context;
using host::test_support::RunningApp;
using host::test_support::shown;
using host::test_support::wait_for_url;
using shell::headless::Operation;

// A delivery is a JSON array of URL strings; this one holds a single open link for path /scans.
constexpr const char* kScansLink = R"(["kelvo://open?path=/scans"])";

// A headless host with the deep-link facility (no launch link), a `ShellState` for the app origin
// https://kelvo.io and pages that a loader serves for every remote URL.
class DeepLinks : public ::testing::Test {
protected:
    // The facility's arguments hold only the program path, so no launch link exists; with_main
    // false relabels the first configured window so that no window main exists. State is managed
    // after the app runs, and manage must succeed.
    void start(bool with_state = true, bool with_main = true) {
        shell::DeepLinkOptions options;
        options.arguments = std::vector<std::string>{"/opt/kelvo/kelvo"};
        facility = std::make_shared<shell::DeepLinkFacility>(options);
        shell::AppBuilder builder;
        builder.facility(facility);
        config::ShellContext context = host_context();
        if (!with_main) {
            context.config.windows[0].label = "other";
        }
        running = std::make_unique<RunningApp>(std::move(builder), std::move(context));
        running->backend->set_loader([](const shell::headless::PageRequest&) {
            return shell::headless::PageResponse::page(200, "<html>page</html>");
        });
        if (with_state) {
            state = std::make_shared<ShellState>("https://kelvo.io", "http://127.0.0.1:41234");
            ASSERT_TRUE(running->app().manage(state));
        }
    }

    std::string local(const std::string& page) {
        return running->app().local_page_origin() + "/" + page;
    }
    shell::Window window() { return *running->app().get_window("main"); }
    // Hiding the window after the page shows lets visible() reveal whether a handler brought it
    // forward.
    void open(const std::string& url) {
        host::navigate_window(window(), url);
        ASSERT_TRUE(wait_for_url(*running, "main", url));
        ASSERT_TRUE(window().hide().ok());
    }
    // pending and set_pending go through the same lock the handlers use.
    std::optional<std::string> pending() { return *state->pending_target.lock(); }
    void set_pending(std::optional<std::string> value) {
        *state->pending_target.lock() = std::move(value);
    }

    // Runs `fn` on the main thread, where the shell calls the handlers, and waits for it.
    void on_main(std::function<void()> fn) {
        // Capturing fn by reference relies on on_main returning only after the lambda has run.
        ASSERT_TRUE(running->backend
                        ->on_main<bool>([&]() -> Result<bool> {
                            fn();
                            return true;
                        })
                        .ok());
    }
    void deliver(const std::string& delivery) {
        on_main([&] { on_deep_link_urls(running->app(), delivery); });
    }
    // A navigation queued after the handler ran; once it shows, any navigation the handler
    // queued has been made (and replaced).
    void settle() {
        host::navigate_window(window(), "https://kelvo.io/settled");
        ASSERT_TRUE(wait_for_url(*running, "main", "https://kelvo.io/settled"));
    }
    bool visible() { return window().is_visible().value(); }

    std::shared_ptr<shell::DeepLinkFacility> facility;
    std::unique_ptr<RunningApp> running;
    std::shared_ptr<ShellState> state;
};

// On each local page a new link replaces the parked target (the older one is overwritten), the
// window is shown and the start page is loaded.
TEST_F(DeepLinks, WhileALocalPageShowsTheTargetIsParkedAndTheStartPageShown) {
    start();
    for (const char* page : {"starting.html", "offline.html", "engine-lost.html"}) {
        SCOPED_TRACE(page);
        open(local(page));
        set_pending("https://kelvo.io/older");
        deliver(kScansLink);
        EXPECT_TRUE(visible());
        EXPECT_EQ(pending(), "https://kelvo.io/scans");
        EXPECT_TRUE(wait_for_url(*running, "main", local("starting.html")));
    }
}

// On an app or engine page the link is opened directly and the earlier parked target is left as it
// was.
TEST_F(DeepLinks, WhileAnotherPageShowsTheTargetOpensAtOnce) {
    start();
    for (const char* page : {"https://kelvo.io/home", "http://127.0.0.1:41234/jobs"}) {
        SCOPED_TRACE(page);
        open(page);
        set_pending("https://kelvo.io/older");
        deliver(R"(["kelvo://open?path=/scans?id=3"])");
        EXPECT_TRUE(visible());
        EXPECT_TRUE(wait_for_url(*running, "main", "https://kelvo.io/scans?id=3"));
        EXPECT_EQ(pending(), "https://kelvo.io/older");
    }
}

// When reading the window's URL fails, the handler acts as on a non-local page: it opens the
// target and parks nothing. The failure is cleared before waiting so that wait_for_url can read
// the URL again.
TEST_F(DeepLinks, WhenTheCurrentUrlCannotBeReadTheTargetOpensAtOnce) {
    start();
    open(local("offline.html"));
    running->backend->inject_failure(Operation::Url, "gone");
    deliver(kScansLink);
    running->backend->clear_failure(Operation::Url);
    EXPECT_TRUE(wait_for_url(*running, "main", "https://kelvo.io/scans"));
    EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(DeepLinks, ARefusedLinkOnlyBringsTheWindowForward) {
    start();
    // Refused links: another host, two path values, a relative path, no path, another scheme, an
    // extra path segment and a protocol-relative path; each still shows the window but parks and
    // opens nothing, which settle confirms.
    const char* links[] = {
        R"(["kelvo://other?path=/scans"])",
        R"(["kelvo://open?path=/a&path=/b"])",
        R"(["kelvo://open?path=scans"])",
        R"(["kelvo://open"])",
        R"(["https://open/?path=/scans"])",
        R"(["kelvo://open/x?path=/scans"])",
        R"(["kelvo://open?path=//evil.example/x"])",
    };
    for (const char* delivery : links) {
        SCOPED_TRACE(delivery);
        open(local("offline.html"));
        deliver(delivery);
        EXPECT_TRUE(visible());
        settle();
        EXPECT_EQ(pending(), std::nullopt);
    }
}

TEST_F(DeepLinks, ADeliveryThatIsNotWholeIsDroppedWithoutEffect) {
    start();
    // Each of these fails as a whole delivery: not JSON, text after the array, one entry that is
    // not a URL even beside a valid link, a non-string entry, an object, an unclosed array and an
    // empty array. The window stays hidden and on its page.
    const char* deliveries[] = {
        "",
        "kelvo://open?path=/scans",
        R"(["kelvo://open?path=/scans"] x)",
        R"(["not a url", "kelvo://open?path=/scans"])",
        R"(["kelvo://open?path=/scans", 3])",
        R"({"url":"kelvo://open?path=/scans"})",
        "[\"kelvo://open?path=/scans\"",
        "[]",
    };
    for (const char* delivery : deliveries) {
        SCOPED_TRACE(delivery);
        open(local("offline.html"));
        deliver(delivery);
        EXPECT_FALSE(visible());
        EXPECT_EQ(shown(*running, "main"), local("offline.html"));
        EXPECT_EQ(pending(), std::nullopt);
    }
}

TEST_F(DeepLinks, OfTwoParkedLinksTheLastWins) {
    start();
    open(local("starting.html"));
    // Both links are parked in order, so the second overwrites the first.
    deliver(R"(["kelvo://open?path=/first", "kelvo://open?path=/second"])");
    EXPECT_EQ(pending(), "https://kelvo.io/second");
}

TEST_F(DeepLinks, APoisonedPendingTargetDropsTheLinkButShowsTheStartPage) {
    start();
    open(local("offline.html"));
    try {
        // Throwing while the lock is held leaves pending_target poisoned.
        auto lock = state->pending_target.lock();
        throw std::runtime_error("the watcher failed while holding it");
    } catch (const std::runtime_error&) {
    }
    // The link is dropped, but the start page still loads; afterwards the lock can be taken again
    // and holds nothing.
    deliver(kScansLink);
    EXPECT_TRUE(wait_for_url(*running, "main", local("starting.html")));
    EXPECT_EQ(*state->pending_target.lock(), std::nullopt);
}

TEST_F(DeepLinks, WithoutShellStateOnlyTheWindowComesForward) {
    // Without ShellState the window is still shown, and settle confirms that no navigation was
    // queued.
    start(/*with_state=*/false);
    open(local("offline.html"));
    deliver(kScansLink);
    EXPECT_TRUE(visible());
    settle();
}

TEST_F(DeepLinks, WithoutAMainWindowNothingHappens) {
    // No window is labelled main, so the delivery changes nothing, not even the pending target.
    start(true, /*with_main=*/false);
    deliver(kScansLink);
    EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(DeepLinks, ASecondLaunchWithALoneLinkOpensItAndBringsTheWindowForward) {
    start();
    facility->on_open_url(
        [app = running->app()](const std::string& delivery) { on_deep_link_urls(app, delivery); });
    // Links from a second launch are routed to the same handler as deliveries. Only a single
    // argument after the program path that is a valid open link is parked; no link, two links, an
    // https URL or another scheme park nothing, yet the window is shown in every case.
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> parked;
    } cases[] = {
        {{"/opt/kelvo/kelvo", "kelvo://open?path=/x"}, "https://kelvo.io/x"},
        {{"/opt/kelvo/kelvo"}, std::nullopt},
        {{"/opt/kelvo/kelvo", "kelvo://open?path=/x", "kelvo://open?path=/y"}, std::nullopt},
        {{"/opt/kelvo/kelvo", "https://kelvo.io/x"}, std::nullopt},
        {{"/opt/kelvo/kelvo", "other://open?path=/x"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        open(local("offline.html"));
        // Reset per case, since the first case parks a target.
        set_pending(std::nullopt);
        on_main([&] { on_second_instance(running->app(), c.arguments, "/somewhere"); });
        EXPECT_TRUE(visible());
        EXPECT_EQ(pending(), c.parked);
        if (c.parked) {
            EXPECT_TRUE(wait_for_url(*running, "main", local("starting.html")));
            // The facility's current links are replaced by the second launch's link.
            EXPECT_EQ(facility->current().value().front().href(), "kelvo://open?path=/x");
        }
    }
}

}  // namespace
}  // namespace kelvo::policy
