// The main window's navigation and new-window hooks, asked directly: what they allow, what they
// hand to the opener, and which load flags they write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "host/run_state.h"
#include "policy/navigation.h"
#include "shell/opener.h"
#include "tests/shell/harness.h"
#include "tests/shell/opener_record.h"

namespace kelvo::policy {
namespace {

using shell::NewWindowResponse;
using shell::test_support::RunningApp;

constexpr const char* kApp = "https://kelvo.io";
constexpr const char* kEngine = "http://127.0.0.1:47001";
// The one system-preferences URL the navigation rules hand to the system.
constexpr const char* kSystemPreferences =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders";

// Assumes the text parses; every caller passes a valid URL.
url::Url parse(std::string_view text) {
    return url::Url::parse(text).value();
}

// Each case takes fresh flags, so writes from earlier cases cannot show through.
NavigationRecords fresh_records() {
    return {std::make_shared<host::AppNavigationStarted>(), std::make_shared<host::LastAppUrl>(),
            std::make_shared<host::OnAppOrigin>()};
}

class NavigationPolicy : public shell::testing::SystemOpenerStarts {
protected:
    // Runs an application with the opener facility and, when asked, `ShellState`.
    void run(bool with_state, std::optional<std::string> engine) {
        // RECORDING_OPENER is started in place of the system opener, and each start's arguments
        // are recorded for record().
        shell::OpenerOptions options;
        options.program = std::filesystem::path(RECORDING_OPENER);
        // The tables open more URLs at once than the process's budget allows; what is opened is
        // the question here, not how often.
        options.budget = shell::testing::unbounded_opener_budget();
        shell::AppBuilder builder;
        builder.facility(std::make_shared<shell::OpenerFacility>(options))
            .setup([with_state, engine](shell::AppHandle& app) -> Result<void> {
                if (with_state) {
                    app.manage(std::make_shared<host::ShellState>(kApp, engine));
                }
                return {};
            });
        m_running.emplace(std::move(builder), shell::test_support::context_with());
    }

    shell::AppHandle app() { return m_running->app(); }

    // What the opener was started with so far, once it holds `count` starts.
    std::vector<std::string> opened(std::size_t count) {
        auto starts = shell::testing::wait_for_opener_starts(record(), count);
        if (!starts) {
            ADD_FAILURE() << "the opener did not start " << count << " times";
            return {};
        }
        std::vector<std::string> urls;
        for (const auto& args : *starts) {
            urls.push_back(args.empty() ? "" : args.back());
        }
        return urls;
    }

    // Opens one more URL directly and waits for it: every start asked for before it has been
    // recorded by then, so the record shows exactly what the hooks handed over.
    std::vector<std::string> opened_before_marker(std::size_t expected) {
        auto opener = app().facility<shell::OpenerFacility>();
        EXPECT_TRUE(opener->open_url("https://marker.example/").ok());
        auto urls = opened(expected + 1);
        if (!urls.empty()) {
            // The marker must come last; it is dropped before returning, so the caller compares
            // only the hooks' starts.
            EXPECT_EQ(urls.back(), "https://marker.example/");
            urls.pop_back();
        }
        return urls;
    }

    std::optional<RunningApp> m_running;
};

TEST_F(NavigationPolicy, TheNavigationTable) {
    run(true, kEngine);
    struct Case {
        const char* url;
        bool allowed;
        bool opened;
        // Written flags: whether the app load was recorded, and OnAppOrigin afterwards (it starts
        // true, so that a write of false shows).
        bool app_recorded;
        bool on_app_after;
    };
    // Local pages load without records; app-origin pages load and record the app URL with
    // OnAppOrigin true; engine pages load but set OnAppOrigin false; outside http(s), mailto and
    // the system-preferences URL are refused and handed to the opener; other loopback addresses,
    // another engine port, file, about and data are refused and opened nowhere. A refusal leaves
    // OnAppOrigin at its preset true.
    const Case cases[] = {
        {"http://kelvo.localhost/offline.html", true, false, false, false},
        {"https://kelvo.io/scans?id=3#top", true, false, true, true},
        {"https://KELVO.io:443/", true, false, true, true},
        {"http://127.0.0.1:47001/ui/status", true, false, false, false},
        {"https://example.com/docs?a=1", false, true, false, true},
        {"mailto:help@kelvo.io", false, true, false, true},
        {"MAILTO:help@kelvo.io", false, true, false, true},
        {kSystemPreferences, false, true, false, true},
        {"http://127.0.0.1:47002/", false, false, false, true},
        {"http://localhost:47001/", false, false, false, true},
        {"http://[::1]:47001/", false, false, false, true},
        {"http://kelvo.io/", false, true, false, true},
        {"file:///etc/passwd", false, false, false, true},
        {"about:blank", false, false, false, true},
        {"data:text/html,hi", false, false, false, true},
    };
    std::vector<std::string> expected_opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        NavigationRecords records = fresh_records();
        // Presets make each write visible: OnAppOrigin true, and last_app_url "before" to show
        // whether it was overwritten.
        records.on_app_origin->store(true);
        *records.last_app_url->lock() = "before";
        const url::Url url = parse(c.url);
        EXPECT_EQ(handle_navigation(app(), records, url), c.allowed);
        EXPECT_EQ(records.app_navigation_started->load(), c.app_recorded);
        EXPECT_EQ(**records.last_app_url->lock(), c.app_recorded ? url.href() : "before");
        EXPECT_EQ(records.on_app_origin->load(), c.on_app_after);
        if (c.opened) {
            expected_opened.push_back(url.href());
            // The opener record is checked after every handed-over URL, cumulatively and in order.
            EXPECT_EQ(opened(expected_opened.size()), expected_opened);
        }
    }
    // The marker proves no further starts were asked for after the last expected one.
    EXPECT_EQ(opened_before_marker(expected_opened.size()), expected_opened);
}

// An engine page keeps the last app URL and leaves app_navigation_started false, while OnAppOrigin
// is written false.
TEST_F(NavigationPolicy, AnEnginePageAfterAnAppPageKeepsTheLastAppUrl) {
    run(true, kEngine);
    NavigationRecords records = fresh_records();
    ASSERT_TRUE(handle_navigation(app(), records, parse("https://kelvo.io/a?b=c#d")));
    records.app_navigation_started->store(false);  // the watcher took it
    ASSERT_TRUE(handle_navigation(app(), records, parse("http://127.0.0.1:47001/")));
    EXPECT_FALSE(records.app_navigation_started->load());
    EXPECT_EQ(**records.last_app_url->lock(), "https://kelvo.io/a?b=c#d");
    EXPECT_FALSE(records.on_app_origin->load());
}

// Without an engine origin any loopback page is refused and OnAppOrigin is not written; nothing is
// handed to the opener, not even the refused page.
TEST_F(NavigationPolicy, WithoutAnEngineEveryLoopbackPageIsRefused) {
    run(true, std::nullopt);
    NavigationRecords records = fresh_records();
    records.on_app_origin->store(true);
    EXPECT_FALSE(handle_navigation(app(), records, parse("http://127.0.0.1:47001/")));
    EXPECT_TRUE(records.on_app_origin->load());
    EXPECT_TRUE(handle_navigation(app(), records, parse("https://kelvo.io/")));
    EXPECT_TRUE(opened_before_marker(0).empty());
}

TEST_F(NavigationPolicy, APoisonedLastAppUrlIsSkippedButTheNavigationGoesAhead) {
    run(true, kEngine);
    NavigationRecords records = fresh_records();
    // Throwing with the lock held poisons last_app_url after writing "half-written" into it.
    try {
        auto lock = records.last_app_url->lock();
        *lock = "half-written";
        throw std::runtime_error("failure while holding the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(records.last_app_url->is_poisoned());
    // The navigation is still allowed and both atomic flags are written; only the poisoned URL
    // record is left as it was.
    EXPECT_TRUE(handle_navigation(app(), records, parse("https://kelvo.io/next")));
    EXPECT_TRUE(records.app_navigation_started->load());
    EXPECT_TRUE(records.on_app_origin->load());
    EXPECT_EQ(**records.last_app_url->lock(), "half-written");
}

// Without ShellState every navigation is refused, even the local page, new windows are denied and
// nothing reaches the opener.
TEST_F(NavigationPolicy, BeforeTheRunStateExistsNothingGoesAnywhere) {
    run(false, std::nullopt);
    NavigationRecords records = fresh_records();
    EXPECT_FALSE(handle_navigation(app(), records, parse("http://kelvo.localhost/starting.html")));
    EXPECT_FALSE(handle_navigation(app(), records, parse("https://example.com/")));
    EXPECT_EQ(handle_new_window(app(), parse("https://example.com/"), {}).kind(),
              NewWindowResponse::Kind::Deny);
    EXPECT_FALSE(records.app_navigation_started->load());
    EXPECT_TRUE(opened_before_marker(0).empty());
}

TEST_F(NavigationPolicy, NewWindowsAreAlwaysRefusedAndAppAndOutsidePagesOpenOutside) {
    run(true, kEngine);
    struct Case {
        const char* url;
        bool opened;
    };
    // New windows are denied in every case; app and outside URLs go to the opener, while local,
    // engine, other loopback, file and about URLs are dropped.
    const Case cases[] = {
        {"https://kelvo.io/report?id=9", true},
        {"https://example.com/", true},
        {"mailto:help@kelvo.io", true},
        {"http://kelvo.localhost/starting.html", false},
        {"http://127.0.0.1:47001/ui", false},
        {"http://127.0.0.1:9/", false},
        {"file:///tmp/x", false},
        {"about:blank", false},
    };
    std::vector<std::string> expected_opened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        shell::NewWindowFeatures features;
        // A window size in the request does not change the answer.
        features.size = shell::PhysicalSize{640, 480};
        EXPECT_EQ(handle_new_window(app(), parse(c.url), features).kind(),
                  NewWindowResponse::Kind::Deny);
        if (c.opened) {
            expected_opened.push_back(parse(c.url).href());
            EXPECT_EQ(opened(expected_opened.size()), expected_opened);
        }
    }
    EXPECT_EQ(opened_before_marker(expected_opened.size()), expected_opened);
}

// Without the opener facility, outside pages are still refused and new windows denied rather than
// loaded in the app.
TEST_F(NavigationPolicy, WithoutAnOpenerOutsideLinksAreStillRefused) {
    shell::AppBuilder builder;
    builder.setup([](shell::AppHandle& app) -> Result<void> {
        app.manage(std::make_shared<host::ShellState>(kApp, std::nullopt));
        return {};
    });
    RunningApp running(std::move(builder), shell::test_support::context_with());
    NavigationRecords records = fresh_records();
    EXPECT_FALSE(handle_navigation(running.app(), records, parse("https://example.com/")));
    EXPECT_EQ(handle_new_window(running.app(), parse("https://kelvo.io/"), {}).kind(),
              NewWindowResponse::Kind::Deny);
}

}  // namespace
}  // namespace kelvo::policy
