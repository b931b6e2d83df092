// Web views: navigation through the hooks, page loads and their reports, local pages, page
// scripts, new windows and the native web view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "config/local_pages.h"
#include "harness.h"
#include "shell/local_page.h"
#include "shell/native_webview.h"

namespace kelvo::shell {
namespace {

using headless::PageRequest;
using headless::PageResponse;
using test_support::CompletedReports;
using test_support::context_with;
using test_support::RunningApp;
using test_support::window_config;

// Drives a headless backend through RunningApp to check how a window's web view navigates, loads
// pages and reports each finished load. Most tests build window "main" through Fixture, whose
// navigation hook refuses any URL containing "blocked" and records each URL it is offered. Each
// test then reads the completion reports one at a time, in the order the loads end. The report of
// the starting page is consumed first, so later calls to next() line up with the test's own
// navigations. Loaders installed with set_loader answer the page requests, and the state they
// share with the test is kept behind a mutex or an atomic. kCanceled is the status that a refused,
// replaced or superseded navigation reports.
constexpr std::int32_t kCanceled = static_cast<std::int32_t>(WebErrorStatus::OperationCanceled);

// Calls value() without checking, so the caller must pass text that parses; every argument here is
// a fixed literal or one built from a fixed prefix.
url::Url parse(std::string_view text) {
    return url::Url::parse(text).value();
}

// Window "main" of the product's context, built by setup with a navigation hook that refuses
// every URL containing "blocked" and records what it was asked.
struct Fixture {
    // Guards asked, which the hook appends to from whatever thread the backend calls it on while
    // the test reads it through hook_calls.
    std::mutex mutex;
    // Every URL offered to the hook, in call order, including the refused ones and each redirect
    // hop.
    std::vector<std::string> asked;
    // Collects the window's navigation-completed reports; next() hands them back one at a time.
    CompletedReports reports;

    // Returns a copy taken under the lock, so the caller compares a snapshot and does not race
    // later hook calls.
    std::vector<std::string> hook_calls() {
        std::lock_guard lock(mutex);
        return asked;
    }

    // Both lambdas capture this, so the Fixture must outlive the app built from it, and setup
    // needs a context that defines a "main" window.
    AppBuilder builder() {
        AppBuilder builder;
        builder.setup([this](AppHandle& app) -> Result<void> {
            // The result is dereferenced directly, so the context must contain a "main" entry, as
            // product_context() does.
            auto settings = config::find_window(app.context().config, "main");
            auto window = WindowBuilder::from_config(app, *settings)
                              .value()
                              .title("Product")
                              .user_agent("Agent/1.0")
                              .initialization_script_for_main_only("bridge();")
                              .on_navigation([this](const url::Url& url) {
                                  // Returning false refuses the URL; the tests expect it to be
                                  // reported with kCanceled while the page stays unchanged.
                                  std::lock_guard lock(mutex);
                                  asked.push_back(url.href());
                                  return url.href().find("blocked") == std::string::npos;
                              })
                              .build();
            // A failed build ends setup with its error, so the app never starts running.
            if (!window) {
                return fail(window.error());
            }
            // Registered on the main thread before the first page can finish.
            return reports.attach(*window);
        });
        return builder;
    }
};

// Built from the local page table, which is what lets the shell answer the starting and offline
// pages itself; tests that need neither use context_with.
config::ShellContext product_context() {
    return config::build_shell_context(config::local_page_table());
}

TEST(Webview, TheFirstPageIsALocalPageServedWithThePolicy) {
    Fixture fixture;
    RunningApp running(fixture.builder(), product_context());
    // The first report belongs to the starting page, which the shell serves because no loader is
    // installed yet.
    auto first = fixture.reports.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->success);

    auto window = running.app().get_window("main");
    EXPECT_EQ(window->url().value().href(), "http://kelvo.localhost/starting.html");
    EXPECT_EQ(window->title().value(), "Product");
    // The hook is asked about the starting page as well, and only once.
    EXPECT_EQ(fixture.hook_calls(),
              std::vector<std::string>{"http://kelvo.localhost/starting.html"});

    // document() exposes what the backend rendered into the window: status, media type, headers,
    // body and injected scripts.
    auto document = running.backend->document("main").value();
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->http_status, 200);
    EXPECT_EQ(document->media_type, "text/html");
    auto csp = std::find_if(document->headers.begin(), document->headers.end(),
                            [](const auto& h) { return h.first == "Content-Security-Policy"; });
    ASSERT_NE(csp, document->headers.end());
    // The policy is checked by its prefix and by a nonce source, not in full, so other directives
    // can change without breaking this test.
    EXPECT_THAT(csp->second, ::testing::StartsWith("default-src 'self' https://kelvo.io"));
    EXPECT_THAT(csp->second, ::testing::HasSubstr("'nonce-"));
    // The placeholder must not remain in the body, which shows the shell substituted it before
    // serving the page.
    EXPECT_EQ(document->body.find(config::style_nonce_placeholder), std::string::npos);
    // Only the Fixture's main-frame script appears, because this app registers no facility
    // scripts.
    EXPECT_EQ(document->scripts, std::vector<std::string>{"bridge();"});
}

TEST(Webview, LoadsEndInOneReportEachAndAFailedLoadShowsTheErrorPage) {
    Fixture fixture;
    RunningApp running(fixture.builder(), product_context());
    ASSERT_TRUE(fixture.reports.next().has_value());  // the first page
    std::mutex mutex;
    std::vector<std::string> agents;
    // Installed after the first report, so the starting page never reaches this loader.
    running.backend->set_loader([&](const PageRequest& request) {
        {
            std::lock_guard lock(mutex);
            agents.push_back(request.user_agent);
        }
        // Any page on this host fails with Timeout instead of returning content.
        if (request.url.hostname() == "down.example") {
            return PageResponse::failure(WebErrorStatus::Timeout);
        }
        return PageResponse::page(200, "<p>app</p>");
    });
    auto window = running.app().get_window("main");

    // A page that loads.
    ASSERT_TRUE(window->navigate(parse("https://kelvo.io/scans?id=3")).ok());
    auto loaded = fixture.reports.next();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->success);
    EXPECT_EQ(window->url().value().href(), "https://kelvo.io/scans?id=3");
    EXPECT_EQ(running.backend->document("main").value()->body, "<p>app</p>");

    // A page whose load fails: the report carries the status, the web view its error page.
    ASSERT_TRUE(window->navigate(parse("https://down.example/")).ok());
    auto failed = fixture.reports.next();
    ASSERT_TRUE(failed.has_value());
    EXPECT_FALSE(failed->success);
    EXPECT_EQ(failed->status, static_cast<std::int32_t>(WebErrorStatus::Timeout));
    // After a failed load the web view shows its own error page, whose scheme replaces the
    // requested URL.
    EXPECT_EQ(window->url().value().scheme(), "chrome-error");

    // A navigation the hook refuses: reported cancelled, the web view stays where it was.
    ASSERT_TRUE(window->navigate(parse("https://kelvo.io/blocked")).ok());
    auto refused = fixture.reports.next();
    ASSERT_TRUE(refused.has_value());
    EXPECT_FALSE(refused->success);
    EXPECT_EQ(refused->status, kCanceled);
    EXPECT_EQ(window->url().value().scheme(), "chrome-error");

    std::lock_guard lock(mutex);
    // Two loads reached the loader, the one that loaded and the one that timed out, each carrying
    // the window's user agent; the refused one never did.
    EXPECT_EQ(agents, (std::vector<std::string>{"Agent/1.0", "Agent/1.0"}));
}

TEST(Webview, LocalPagesAreServedUnderTheCustomSchemeToo) {
    Fixture fixture;
    RunningApp running(fixture.builder(), product_context());
    ASSERT_TRUE(fixture.reports.next().has_value());
    // No loader: only the shell itself can answer these.
    for (const char* url : {"shell://localhost/offline", "http://kelvo.localhost/offline.html"}) {
        SCOPED_TRACE(url);
        // follow_link acts as a link in the page, so the navigation still goes through the hook
        // and produces a report.
        ASSERT_TRUE(running.backend->follow_link("main", url).ok());
        auto report = fixture.reports.next();
        ASSERT_TRUE(report.has_value());
        EXPECT_TRUE(report->success);
        auto document = running.backend->document("main").value();
        // The document keeps the exact URL it was asked for, so each form stays distinct.
        EXPECT_EQ(document->url.href(), url);
        EXPECT_EQ(document->http_status, 200);
        EXPECT_THAT(document->body, ::testing::HasSubstr("<html"));
    }
    // Only an exact scheme, host and default port count: another host, an explicit port, or https
    // for the local host are all rejected.
    EXPECT_TRUE(is_local_page(parse("shell://localhost/x")));
    EXPECT_FALSE(is_local_page(parse("shell://elsewhere/x")));
    EXPECT_FALSE(is_local_page(parse("http://kelvo.localhost:8080/x")));
    EXPECT_FALSE(is_local_page(parse("https://kelvo.localhost/x")));
}

TEST(Webview, WithoutALoaderRemotePagesCannotConnect) {
    Fixture fixture;
    RunningApp running(fixture.builder(), product_context());
    ASSERT_TRUE(fixture.reports.next().has_value());
    // No loader is installed in this test, so a remote page has nothing to answer it.
    ASSERT_TRUE(running.backend->follow_link("main", "https://kelvo.io/").ok());
    auto report = fixture.reports.next();
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->success);
    EXPECT_EQ(report->status, static_cast<std::int32_t>(WebErrorStatus::CannotConnect));
}

TEST(Webview, ARedirectAsksTheHookAgain) {
    Fixture fixture;
    RunningApp running(fixture.builder(), product_context());
    ASSERT_TRUE(fixture.reports.next().has_value());
    // Setting final_url makes the response end up at another address, and the hook is asked about
    // that address too.
    running.backend->set_loader([](const PageRequest& request) {
        PageResponse response = PageResponse::page(200, "moved");
        if (request.url.pathname() == "/go") {
            response.final_url = parse("https://evil.example/blocked");
        }
        return response;
    });
    ASSERT_TRUE(running.backend->follow_link("main", "https://kelvo.io/go").ok());
    auto report = fixture.reports.next();
    ASSERT_TRUE(report.has_value());
    // Refusing the final URL cancels the whole navigation, and the window stays on the starting
    // page instead of showing the content that came back.
    EXPECT_FALSE(report->success);
    EXPECT_EQ(report->status, kCanceled);
    EXPECT_EQ(running.app().get_window("main")->url().value().href(),
              "http://kelvo.localhost/starting.html");
    // The hook saw three URLs: the starting page, the followed link, and the redirect target it
    // refused.
    EXPECT_THAT(fixture.hook_calls(),
                ::testing::ElementsAre("http://kelvo.localhost/starting.html",
                                       "https://kelvo.io/go", "https://evil.example/blocked"));
}

TEST(Webview, RedirectsAreFollowedHopByHopThroughTheHook) {
    Fixture fixture;
    RunningApp running(fixture.builder(), product_context());
    ASSERT_TRUE(fixture.reports.next().has_value());
    // Atomic because the test reads it while loads go through the loader.
    std::atomic<int> loads{0};
    running.backend->set_loader([&loads](const PageRequest& request) {
        ++loads;
        const std::string path(request.url.pathname());
        // Redirects onto the shell's own page, which the shell then serves itself with status 200.
        if (path == "/local") {
            return PageResponse::redirect(302, parse("http://kelvo.localhost/offline.html"));
        }
        if (path == "/away") {
            return PageResponse::redirect(307, parse("https://evil.example/blocked"));
        }
        // Every other page sends the web view one step further, for ever.
        const int step = path == "/loop" ? 0 : std::stoi(path.substr(6));
        return PageResponse::redirect(301,
                                      parse("https://kelvo.io/loop/" + std::to_string(step + 1)));
    });

    // A redirect onto a local page is served by the shell.
    ASSERT_TRUE(running.backend->follow_link("main", "https://kelvo.io/local").ok());
    auto report = fixture.reports.next();
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->success);
    EXPECT_EQ(running.app().get_window("main")->url().value().href(),
              "http://kelvo.localhost/offline.html");
    EXPECT_EQ(running.backend->document("main").value()->http_status, 200);

    // A hop the hook refuses ends the navigation, cancelled, where it was.
    ASSERT_TRUE(running.backend->follow_link("main", "https://kelvo.io/away").ok());
    report = fixture.reports.next();
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->status, kCanceled);
    EXPECT_EQ(running.app().get_window("main")->url().value().href(),
              "http://kelvo.localhost/offline.html");

    // Twenty redirects are followed; the twenty-first fails the navigation.
    loads = 0;
    const std::size_t asked_before = fixture.hook_calls().size();
    ASSERT_TRUE(running.backend->follow_link("main", "https://kelvo.io/loop").ok());
    report = fixture.reports.next();
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->success);
    EXPECT_EQ(report->status, static_cast<std::int32_t>(WebErrorStatus::RedirectFailed));
    // 21 loads: /loop and then /loop/1 to /loop/20; the redirect sent back by /loop/20 would be
    // the twenty-first and fails before its target is offered to the hook.
    EXPECT_EQ(loads.load(), 21);
    const auto asked = fixture.hook_calls();
    ASSERT_EQ(asked.size(), asked_before + 21);
    EXPECT_EQ(asked.back(), "https://kelvo.io/loop/20");
    // A navigation that fails on redirects also ends on the engine's error page.
    EXPECT_EQ(running.app().get_window("main")->url().value().href(),
              "chrome-error://chromewebdata/");
}

TEST(Webview, AReplacedLoadIsToldItIsCancelled) {
    Fixture fixture;
    RunningApp running(fixture.builder(), product_context());
    ASSERT_TRUE(fixture.reports.next().has_value());
    // Fulfilled by the loader only once it sees its own request flagged as cancelled.
    std::promise<void> seen_cancel;
    running.backend->set_loader([&seen_cancel](const PageRequest& request) {
        if (request.url.pathname() == "/slow") {
            // Holds the loader until the web view gives this load up.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!request.is_cancelled() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (request.is_cancelled()) {
                seen_cancel.set_value();
            }
            // The loader's own status is the same either way; the status of the report is checked
            // separately below.
            return PageResponse::failure(WebErrorStatus::OperationCanceled);
        }
        return PageResponse::page(200, "fast");
    });
    auto window = running.app().get_window("main");
    ASSERT_TRUE(window->navigate(parse("https://kelvo.io/slow")).ok());
    // Starting this navigation while /slow is still held is what cancels the first request.
    ASSERT_TRUE(window->navigate(parse("https://kelvo.io/fast")).ok());
    // Shows that the request object itself was flagged, not only that a report said so.
    EXPECT_EQ(seen_cancel.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    // Reports arrive in start order: first the replaced load, then the one that replaced it.
    auto first = fixture.reports.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, kCanceled);
    auto second = fixture.reports.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->success);
    EXPECT_EQ(window->url().value().href(), "https://kelvo.io/fast");
}

TEST(Webview, ANewerNavigationCancelsTheOneUnderWay) {
    Fixture fixture;
    RunningApp running(fixture.builder(), product_context());
    ASSERT_TRUE(fixture.reports.next().has_value());
    std::promise<void> release;
    // Shared so that the copied loader lambda can hold its own handle and wait on it.
    std::shared_future<void> released = release.get_future().share();
    running.backend->set_loader([released](const PageRequest& request) {
        if (request.url.pathname() == "/slow") {
            released.wait();
        }
        return PageResponse::page(200, std::string(request.url.pathname()));
    });
    auto window = running.app().get_window("main");
    ASSERT_TRUE(window->navigate(parse("https://kelvo.io/slow")).ok());
    ASSERT_TRUE(window->navigate(parse("https://kelvo.io/fast")).ok());
    // The cancel report for /slow arrives while its loader is still blocked, so this report does
    // not wait for the superseded load to return.
    auto first = fixture.reports.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(first->success);
    EXPECT_EQ(first->status, kCanceled);
    // Releasing now lets the blocked loader finish; the final URL check shows its late response
    // did not replace the newer page.
    release.set_value();
    auto second = fixture.reports.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->success);
    EXPECT_EQ(window->url().value().href(), "https://kelvo.io/fast");
}

TEST(Webview, TheNewWindowHookDecidesWhatOpens) {
    // Set in setup to a hidden popup window, which the hook hands back as the window to open into.
    std::optional<Window> made;
    std::atomic<int> asked{0};
    AppBuilder builder;
    builder.setup([&](AppHandle& app) -> Result<void> {
        auto popup_settings = window_config("popup", false);
        popup_settings.visible = false;
        // Built before main, so made is already set whenever the hook runs.
        made = WindowBuilder::from_config(app, popup_settings).value().build().value();
        auto main_window = WindowBuilder::from_config(app, window_config("main", false))
                               .value()
                               .on_new_window([&](const url::Url& url, const NewWindowFeatures&) {
                                   ++asked;
                                   if (url.hostname() == "own.example") {
                                       return NewWindowResponse::allow();
                                   }
                                   if (url.hostname() == "kelvo.io") {
                                       return NewWindowResponse::create(*made);
                                   }
                                   return NewWindowResponse::deny();
                               })
                               .build();
        return main_window.ok() ? Result<void>() : fail(main_window.error());
    });
    RunningApp running(std::move(builder), context_with());
    using Kind = NewWindowResponse::Kind;
    // open_window returns the kind of response the hook chose.
    EXPECT_EQ(running.backend->open_window("main", "https://own.example/").value(), Kind::Allow);
    EXPECT_EQ(running.backend->open_window("main", "https://other.example/").value(), Kind::Deny);
    EXPECT_EQ(running.backend->open_window("main", "https://kelvo.io/x").value(), Kind::Create);
    // The hook ran once for each of the three valid URLs.
    EXPECT_EQ(asked.load(), 3);
    // An unparsable URL makes open_window itself fail.
    EXPECT_FALSE(running.backend->open_window("main", "http://[bad").ok());
}

TEST(Webview, TheNativeWebviewRunsInlineOnTheMainThreadAndReportsItsFailures) {
    // Each row makes one step of reaching the engine fail.
    struct Case {
        const char* name;
        // The operation made to fail, or none for the row where every step succeeds.
        std::optional<headless::Operation> failing;
        // Whether with_native_webview calls the routine at all.
        bool routine_runs;
        // Whether core_webview() returns a value inside the routine.
        bool core_obtained;
        // Whether registering the completion handler succeeds.
        bool handler_added;
    };
    const Case cases[] = {
        {"all work", std::nullopt, true, true, true},
        {"access refused", headless::Operation::NativeWebviewAccess, false, false, false},
        {"no core web view", headless::Operation::CoreWebview, true, false, false},
        {"registration refused", headless::Operation::AddNavigationCompleted, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend_options = test_support::quiet_options();
        bool ran = false;
        bool core_obtained = false;
        bool added = false;
        std::string native_error;
        Result<void> access;
        AppBuilder builder;
        // A new backend for each row, so a failure injected for one row cannot reach the next.
        auto backend = std::make_shared<headless::HeadlessBackend>(backend_options);
        if (c.failing) {
            // The named operation then fails with this message, which the rows expect to find in
            // native_error.
            backend->inject_failure(*c.failing, "Unspecified error");
        }
        builder.backend(backend).setup([&](AppHandle& app) -> Result<void> {
            auto window = WindowBuilder::from_config(app, window_config("main")).value().build();
            // The routine runs inline, so the flags are already set when the call returns; access
            // reports only whether the controller could be reached.
            access = window->with_native_webview([&](NativeWebview& controller) {
                ran = true;
                auto core = controller.core_webview();
                if (!core.ok()) {
                    native_error = core.error().message;
                    return;
                }
                core_obtained = true;
                auto registered = core.value()->add_navigation_completed(
                    [](const NavigationCompletedArgs*) -> Result<void, NativeError> { return {}; });
                added = registered.ok();
                if (!registered.ok()) {
                    native_error = registered.error().message;
                    // The test expects this fixed code from an injected registration failure; the
                    // message is compared after the run.
                    EXPECT_EQ(registered.error().code, 0x80004005u);
                }
            });
            // The routine has run (or was refused) by the time the request returns.
            EXPECT_EQ(ran, c.routine_runs);
            // Exiting from setup makes run_return end with code 0, so each row finishes its own
            // app before the checks.
            app.exit(0);
            return {};
        });
        auto app = builder.build(context_with());
        ASSERT_TRUE(app.ok());
        EXPECT_EQ(app->run_return(nullptr), 0);
        // Only a refused access makes with_native_webview fail; a failure inside the routine is
        // seen by the routine and not by this result.
        EXPECT_EQ(access.ok(), c.failing != headless::Operation::NativeWebviewAccess);
        EXPECT_EQ(core_obtained, c.core_obtained);
        EXPECT_EQ(added, c.handler_added);
        // The access row never runs the routine, so no message can be captured there.
        if (c.failing && c.routine_runs) {
            EXPECT_EQ(native_error, "Unspecified error");
        }
    }
}

TEST(Webview, ReportsWithoutArgumentsOrWithUnreadableFieldsReachTheHandler) {
    // Report arguments whose success flag cannot be read, while the web error status still
    // answers.
    class Unreadable final : public NavigationCompletedArgs {
    public:
        Result<bool, NativeError> is_success() const override {
            return Err<NativeError>{NativeError{"gone", 0x8007139Fu}};
        }
        Result<std::int32_t, NativeError> web_error_status() const override { return 0; }
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    AppBuilder builder;
    builder.setup([&](AppHandle& app) -> Result<void> {
        auto window = WindowBuilder::from_config(app, window_config("main")).value().build();
        // The registration result is thrown away; the test observes the handler only through seen.
        return window->with_native_webview([&](NativeWebview& controller) {
            (void)controller.core_webview().value()->add_navigation_completed(
                [&](const NavigationCompletedArgs* args) -> Result<void, NativeError> {
                    std::lock_guard lock(mutex);
                    // A null pointer is a report without arguments and must be handled before any
                    // field is read.
                    if (!args) {
                        seen.push_back("no arguments");
                    } else if (auto success = args->is_success(); !success.ok()) {
                        seen.push_back("unreadable: " + success.error().message);
                    } else {
                        seen.push_back(success.value() ? "success" : "failure");
                    }
                    // Wakes both waits below, one for the first entry and one for three entries.
                    changed.notify_all();
                    return {};
                });
        });
    });
    RunningApp running(std::move(builder), context_with());
    {
        // The first page's own report comes first.
        std::unique_lock lock(mutex);
        // Waiting for the first page's report before sending more keeps the order of seen fixed.
        ASSERT_TRUE(changed.wait_for(lock, test_support::kDeadline, [&] { return !seen.empty(); }));
    }
    // Passing nullptr sends a report that has no arguments.
    ASSERT_TRUE(running.backend->report_navigation_completed("main", nullptr).ok());
    ASSERT_TRUE(
        running.backend->report_navigation_completed("main", std::make_shared<Unreadable>()).ok());
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, test_support::kDeadline, [&] { return seen.size() >= 3; }));
    // The handler receives every report, and an unreadable field arrives as that field's error
    // message.
    EXPECT_THAT(seen, ::testing::ElementsAre("success", "no arguments", "unreadable: gone"));
}

TEST(Webview, PageScriptsOfFacilitiesComeBeforeTheWindowsOwn) {
    // A facility that adds one script for all frames, with no other behaviour.
    class Opener : public Facility {
    public:
        std::string_view name() const override { return "opener"; }
        std::vector<InitScript> page_scripts() const override {
            return {InitScript{"links();", InitScript::Frames::AllFrames}};
        }
    };
    CompletedReports reports;
    AppBuilder builder;
    builder.facility(std::make_shared<Opener>()).setup([&](AppHandle& app) -> Result<void> {
        auto window = WindowBuilder::from_config(app, window_config("main"))
                          .value()
                          .initialization_script_for_main_only("own();")
                          .build();
        return reports.attach(*window);
    });
    RunningApp running(std::move(builder), product_context());
    ASSERT_TRUE(reports.next().has_value());
    // The facility's script comes first, then the window's own.
    EXPECT_EQ(running.backend->document("main").value()->scripts,
              (std::vector<std::string>{"links();", "own();"}));
}

TEST(Webview, AnUnreadableUrlIsAnErrorOfTheHandle) {
    // No Fixture here, so the window comes straight from the context without a hook or a report
    // collector.
    RunningApp running(AppBuilder(), context_with({window_config("main")}));
    auto window = running.app().get_window("main");
    // From here on the backend fails URL reads, and the handle returns that message as its error.
    running.backend->inject_failure(headless::Operation::Url, "the web view is gone");
    auto url = window->url();
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error(), "the web view is gone");
    // A navigation the backend refuses makes navigate() itself return a failed result.
    running.backend->inject_failure(headless::Operation::Navigate, "refused");
    EXPECT_FALSE(window->navigate(parse("https://kelvo.io/")).ok());
}

}  // namespace
}  // namespace kelvo::shell
