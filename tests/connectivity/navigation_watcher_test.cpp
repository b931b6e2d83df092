/*
 * Tests the navigation watcher and its helpers. classify_url_text sorts a window URL into page
 * classes; app_probe_wanted and counts_as_reachable decide when to probe the app origin and which
 * answers count; NavigationWatcher::tick acts on the main window from these and from the shared
 * load flags. The tick tests use a headless app, a stepping clock and a scripted probe, so the 700
 * ms reachability limit, the 5 s probe spacing and the 15 s repeat hold are checked to the
 * nanosecond. The live tests run navigation_watcher on its own thread against a loopback HTTP
 * server. The pending target in ShellState and the last app URL in LoadFlags decide where the
 * window returns after it has gone offline.
 */
#include "connectivity/navigation_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/connectivity/test_http_server.h"
#include "tests/host/stepping_clock.h"
#include "tests/host/window_watch.h"
#include "tests/shell/harness.h"

namespace kelvo::connectivity {
namespace {

using namespace std::chrono_literals;
using host::LoadOutcome;
using host::test_support::NavigationLog;
using host::test_support::SteppingClock;
using host::test_support::wait_for_url;
using shell::headless::PageRequest;
using shell::headless::PageResponse;
using shell::test_support::context_with;
using shell::test_support::RunningApp;
using shell::test_support::window_config;

// The app origin is the one the watcher guards. The engine origin is used to show a loopback
// origin that is never treated as the app.
const std::string kAppOrigin = "https://app.test";
const std::string kEngineOrigin = "http://127.0.0.1:47013";

TEST(ClassifyUrlText, SortsUrlsInTheirOrder) {
    struct Case {
        std::string url;
        PageClass expected;
    };
    // The local-page origin is passed in, so classification depends on it as well as on the app
    // origin.
    const std::string local = "http://kelvo.localhost";
    // The start and offline pages match only on their exact path, after any number of leading
    // slashes and ignoring query and fragment; a case change or a trailing slash makes them other
    // local pages. The app origin matches on its scheme, on its host in any case, and with or
    // without its default port, while plain http on the same host is Other. The local host under
    // another scheme or port is local but is never the start or offline page.
    const std::vector<Case> cases = {
        {local + "/starting.html", PageClass::StartPage},
        {local + "/starting.html?from=menu#top", PageClass::StartPage},
        {local + "/offline.html", PageClass::OfflinePage},
        {local + "//offline.html", PageClass::OfflinePage},
        {local + "///offline.html?x=1", PageClass::OfflinePage},
        {local + "/Offline.html", PageClass::OtherLocalPage},
        {local + "/offline.html/", PageClass::OtherLocalPage},
        {local + "/engine-lost.html", PageClass::OtherLocalPage},
        {local + "/", PageClass::OtherLocalPage},
        {kAppOrigin + "/", PageClass::App},
        {kAppOrigin + ":443/account?id=3", PageClass::App},
        {"https://APP.test/x", PageClass::App},
        {"http://app.test/", PageClass::Other},
        // The shell's custom local-page scheme, and the local-page host under other schemes and
        // ports.
        {"shell://localhost/offline.html", PageClass::OtherLocalPage},
        {"https://kelvo.localhost/offline.html", PageClass::OtherLocalPage},
        {"http://kelvo.localhost:8080/starting.html", PageClass::OtherLocalPage},
        {"shell://elsewhere/offline.html", PageClass::Other},
        {"chrome-error://chromewebdata/", PageClass::NavigationError},
        {"about:blank", PageClass::AboutPage},
        {"about:srcdoc", PageClass::AboutPage},
        {kEngineOrigin + "/", PageClass::Other},
        {"https://example.com/", PageClass::Other},
        {"not a url", PageClass::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(classify_url_text(c.url, local, kAppOrigin), c.expected);
    }
    // A shell that serves its local pages under its own scheme.
    EXPECT_EQ(classify_url_text("shell://localhost/offline.html", "shell://localhost", kAppOrigin),
              PageClass::OfflinePage);
    // With a custom-scheme local origin the same path rules apply, and the plain-http local host
    // then counts as Other rather than local.
    EXPECT_EQ(
        classify_url_text("shell://localhost//starting.html", "shell://localhost", kAppOrigin),
        PageClass::StartPage);
    EXPECT_EQ(
        classify_url_text("http://kelvo.localhost/offline.html", "shell://localhost", kAppOrigin),
        PageClass::Other);
}

// With load results off, a started app navigation asks for a probe and the outcome is ignored.
// With them on, the start is ignored, and only outcome 2, the other-class failure in the case
// names below, asks for one.
TEST(AppProbeWanted, FollowsTheLoadResultsWhenTheyAreOn) {
    struct Case {
        std::uint8_t outcome;
        bool started;
        bool results_on;
        bool expected;
    };
    for (const Case& c :
         {Case{0, false, false, false}, Case{0, true, false, true}, Case{2, false, false, false},
          Case{1, true, false, true}, Case{0, true, true, false}, Case{1, true, true, false},
          Case{2, false, true, true}, Case{2, true, true, true}}) {
        SCOPED_TRACE(testing::Message() << int(c.outcome) << c.started << c.results_on);
        EXPECT_EQ(app_probe_wanted(c.outcome, c.started, c.results_on), c.expected);
    }
}

// A reply counts only when the server responded with a status from 100 to 499 and at most 700 ms
// have passed. Redirects and 4xx count; 5xx, 99, 700 ms + 1 ns, or no response do not.
TEST(CountsAsReachable, StatusesFrom100To499WithinAnInclusive700ms) {
    struct Case {
        AppProbeReply reply;
        std::chrono::nanoseconds elapsed;
        bool expected;
    };
    for (const Case& c : {Case{{true, 200}, 0ms, true}, Case{{true, 100}, 10ms, true},
                          Case{{true, 499}, 10ms, true}, Case{{true, 401}, 10ms, true},
                          Case{{true, 404}, 10ms, true}, Case{{true, 301}, 10ms, true},
                          Case{{true, 99}, 10ms, false}, Case{{true, 500}, 10ms, false},
                          Case{{true, 503}, 10ms, false}, Case{{true, 200}, 700ms, true},
                          Case{{true, 200}, 700ms + 1ns, false}, Case{{false, 200}, 1ms, false}}) {
        SCOPED_TRACE(testing::Message()
                     << c.reply.responded << " " << c.reply.status << " " << c.elapsed.count());
        EXPECT_EQ(counts_as_reachable(c.reply, c.elapsed), c.expected);
    }
}

// One real client for the whole program: the scripted probes never use it, but the watcher asks
// for a client before each probe.
HttpClient* test_client() {
    // The client is built once, on the first call, from watcher_client_settings and is kept for
    // the whole program. A build failure throws, which fails whichever test asked first.
    static std::unique_ptr<HttpClient> client = [] {
        auto built = HttpClient::build(watcher_client_settings());
        if (!built) {
            throw std::runtime_error("cannot build the HTTP client: " + built.error());
        }
        return std::move(built).value();
    }();
    return client.get();
}

// A probe that answers from a script and takes its time on the stepping clock.
struct ProbeAnswer {
    // The reply the scripted probe returns, and how far it moves the stepping clock.
    AppProbeReply reply;
    std::chrono::nanoseconds takes{0};
};

class NavigationWatcherTicks : public ::testing::Test {
protected:
    NavigationWatcherTicks() {
        // Every page load answers 200, so navigations succeed unless a failure is injected, and
        // managing ShellState lets the watcher find the pending target.
        running.backend->set_loader([](const PageRequest&) { return PageResponse::page(200); });
        running.app().manage(shell_state);
    }

    shell::Window window() { return *running.app().get_window("main"); }
    std::string local(const std::string& page) {
        return host::test_support::local_page_url(running, page);
    }
    void open(const std::string& url) {
        ASSERT_TRUE(host::test_support::open_in_main(running, url));
    }
    std::optional<std::string> pending() { return *shell_state->pending_target.lock(); }
    void set_pending(std::optional<std::string> value) {
        *shell_state->pending_target.lock() = std::move(value);
    }

    NavigationWatcherState state() {
        // The real watcher state for the main window, with the clock, client and probe replaced.
        // The probe records its URL and start time and advances the clock by answer.takes before
        // replying, so the watcher measures exactly that much elapsed time.
        NavigationWatcherState s = make_navigation_watcher_state(window(), kAppOrigin, flag, flags);
        s.clock = &clock;
        s.client = [this]() { return client_present ? test_client() : nullptr; };
        s.probe = [this](HttpClient&, std::string_view url) {
            probe_urls.emplace_back(url);
            probe_starts.push_back(clock.elapsed());
            clock.advance(answer.takes);
            return answer.reply;
        };
        return s;
    }

    // Asserts that the tick navigated nowhere.
    void expect_stays() {
        // Only navigations made after the last mark() are compared.
        EXPECT_EQ(navigations.since(running, navigated_before), std::vector<std::string>{});
    }
    void mark() { navigated_before = navigations.size(); }

    NavigationLog navigations;
    RunningApp running{navigations.builder(), context_with()};
    std::shared_ptr<host::ShellState> shell_state =
        std::make_shared<host::ShellState>(kAppOrigin, kEngineOrigin);
    std::shared_ptr<host::RunningFlag> flag = std::make_shared<host::RunningFlag>();
    host::LoadFlags flags;
    SteppingClock clock;

    std::size_t navigated_before = 0;

    bool client_present = true;
    // By default the probe answers 200 after 100 ms, which counts as reachable.
    ProbeAnswer answer{{true, 200}, 100ms};
    std::vector<std::string> probe_urls;
    std::vector<std::chrono::nanoseconds> probe_starts;
};

TEST_F(NavigationWatcherTicks, StartPageGoesToThePendingTargetOrTheAppRoot) {
    // From the start page, a reachable probe of the app root opens the pending target if there is
    // one, and the root otherwise, and then clears the pending target. The probe itself always
    // goes to the root.
    for (bool with_pending : {true, false}) {
        SCOPED_TRACE(with_pending);
        open(local("starting.html"));
        set_pending(with_pending ? std::optional<std::string>(kAppOrigin + "/scan/7?tab=2")
                                 : std::nullopt);
        NavigationWatcher watcher(state());
        EXPECT_TRUE(watcher.tick());
        EXPECT_TRUE(wait_for_url(running, "main",
                                 with_pending ? kAppOrigin + "/scan/7?tab=2" : kAppOrigin + "/"));
        EXPECT_EQ(pending(), std::nullopt);
        EXPECT_EQ(probe_urls.back(), kAppOrigin + "/");
    }
}

TEST_F(NavigationWatcherTicks, StartPageGoesOfflineWithoutStoringATarget) {
    open(local("starting.html"));
    *flags.last_app_url->lock() = kAppOrigin + "/last";
    // A 503 makes the app unreachable, so the start page goes offline; the last app URL is not
    // stored as pending on this path.
    answer = {{true, 503}, 10ms};
    NavigationWatcher watcher(state());
    watcher.tick();
    EXPECT_TRUE(wait_for_url(running, "main", local("offline.html")));
    EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(NavigationWatcherTicks, TheProbeCountsUpTo700msInclusive) {
    // 700 ms + 1 ns goes offline, while exactly 700 ms opens the app root.
    for (auto takes : {700ms + 1ns, std::chrono::nanoseconds(700ms)}) {
        SCOPED_TRACE(takes.count());
        open(local("starting.html"));
        answer = {{true, 200}, takes};
        NavigationWatcher watcher(state());
        watcher.tick();
        EXPECT_TRUE(wait_for_url(running, "main",
                                 takes > 700ms ? local("offline.html") : kAppOrigin + "/"));
    }
}

// After an action the same URL is left alone for 15 s, unless a load failed; then the watcher
// acts on it again. Navigations that fail keep the window on the start page.
TEST_F(NavigationWatcherTicks, TheSameUrlIsLeftAloneFor15Seconds) {
    // The failed navigation leaves the window on the start page, so the next ticks see the same
    // URL that the watcher last acted on.
    open(local("starting.html"));
    running.backend->inject_failure(shell::headless::Operation::Navigate, "refused");
    NavigationWatcher watcher(state());
    watcher.tick();  // probe, go online: the navigation fails
    ASSERT_EQ(probe_starts.size(), 1u);
    const auto acted_at = clock.now();

    // One nanosecond short of 15 s, the tick neither probes nor acts.
    clock.set(acted_at + 15s - 1ns);
    watcher.tick();
    EXPECT_EQ(probe_starts.size(), 1u);
    // A navigation start consumed by such a tick has no effect.
    flags.app_navigation_started->store(true);
    // A held tick still clears the navigation-started flag, but does not probe because of it.
    watcher.tick();
    EXPECT_FALSE(flags.app_navigation_started->load());
    EXPECT_EQ(probe_starts.size(), 1u);

    // At exactly 15 s the hold ends and the watcher probes again.
    clock.set(acted_at + 15s);
    watcher.tick();
    EXPECT_EQ(probe_starts.size(), 2u);

    // An other-class load failure keeps the rule from applying.
    watcher.tick();
    // The second probe began a new hold, so a plain tick does nothing. An other-class failure
    // overrides the hold, probes at once, and the tick resets the outcome to NoFailure.
    EXPECT_EQ(probe_starts.size(), 2u);
    flags.load_outcome->store(LoadOutcome::OtherFailure);
    watcher.tick();
    EXPECT_EQ(probe_starts.size(), 3u);
    EXPECT_EQ(flags.load_outcome->load(), LoadOutcome::NoFailure);
    running.backend->clear_failure(shell::headless::Operation::Navigate);
}

TEST_F(NavigationWatcherTicks, ADifferentUrlEndsTheRepeatWindow) {
    open(local("starting.html"));
    // The probe takes 700 ms and gets no response, so the window goes offline.
    answer = {{false, 0}, 700ms};
    NavigationWatcher watcher(state());
    watcher.tick();  // offline.html
    ASSERT_TRUE(wait_for_url(running, "main", local("offline.html")));
    // offline.html is another URL than the one acted on: the first offline tick acts at once, but
    // the 5 s spacing from the start page's probe holds its probe back.
    clock.advance(5s - 700ms - 1ns);
    watcher.tick();
    EXPECT_EQ(probe_starts.size(), 1u);
    clock.advance(1ns);
    watcher.tick();
    EXPECT_EQ(probe_starts.size(), 2u);
}

TEST_F(NavigationWatcherTicks, OfflinePageProbesEvery5SecondsFromTheStartOfTheLastProbe) {
    // Probes on offline.html are spaced 5 s apart, measured from when each one started. The first
    // runs at once, none runs at 5 s - 1 ns, and the next runs at exactly 5 s, even though each
    // takes 300 ms.
    open(local("offline.html"));
    answer = {{true, 500}, 300ms};
    NavigationWatcher watcher(state());
    mark();
    watcher.tick();  // no probe yet: probes at once
    EXPECT_EQ(probe_starts, (std::vector<std::chrono::nanoseconds>{0ms}));
    clock.set(SteppingClock::kStart + 5s - 1ns);
    watcher.tick();
    EXPECT_EQ(probe_starts.size(), 1u);
    clock.set(SteppingClock::kStart + 5s);
    watcher.tick();
    EXPECT_EQ(probe_starts, (std::vector<std::chrono::nanoseconds>{0ms, 5s}));
    // Unreachable changes nothing.
    expect_stays();

    // The first reachable probe returns to the pending target.
    open(local("offline.html"));
    // A 404 counts as reachable, so this probe sends the window to the pending target and clears
    // it.
    set_pending(kAppOrigin + "/back-here");
    answer = {{true, 404}, 300ms};
    clock.set(SteppingClock::kStart + 10s);
    watcher.tick();
    EXPECT_TRUE(wait_for_url(running, "main", kAppOrigin + "/back-here"));
    EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(NavigationWatcherTicks, AppPageProbesOnlyWhenTheSignalsAskForIt) {
    // On an app page the watcher probes as app_probe_wanted decides. Each tick clears the started
    // flag and resets the outcome whether or not it probed, and a reachable answer keeps the app
    // page open.
    struct Case {
        const char* name;
        bool results_on;
        bool started;
        std::uint8_t outcome;
        bool probes;
    };
    for (const Case& c :
         {Case{"nothing", false, false, 0, false}, Case{"navigation started", false, true, 0, true},
          Case{"results on: start ignored", true, true, 0, false},
          Case{"results on: other failure", true, false, 2, true},
          Case{"results off: other failure alone", false, false, 2, false}}) {
        SCOPED_TRACE(c.name);
        open(kAppOrigin + "/page");
        flags.load_results_on->store(c.results_on);
        flags.app_navigation_started->store(c.started);
        flags.load_outcome->store(c.outcome);
        answer = {{true, 200}, 10ms};
        probe_starts.clear();
        NavigationWatcher watcher(state());
        mark();
        watcher.tick();
        EXPECT_EQ(probe_starts.size(), c.probes ? 1u : 0u);
        EXPECT_FALSE(flags.app_navigation_started->load());
        EXPECT_EQ(flags.load_outcome->load(), LoadOutcome::NoFailure);
        // Reachable: the app stays.
        expect_stays();
    }
}

TEST_F(NavigationWatcherTicks, FallingBackFromTheAppStoresWhereToReturn) {
    // When the watcher falls back from the app, the pending target becomes the last app URL. If
    // there is none, or its lock is poisoned, the pending target becomes the page itself. A target
    // already pending is kept.
    struct Case {
        const char* name;
        std::optional<std::string> pending_before;
        std::optional<std::string> last_app_url;
        bool poison_last;
        std::optional<std::string> pending_after;
    };
    const std::string page = kAppOrigin + "/page?q=1";
    for (const Case& c :
         {Case{"last app URL", std::nullopt, kAppOrigin + "/last", false, kAppOrigin + "/last"},
          Case{"no last app URL: the page itself", std::nullopt, std::nullopt, false, page},
          Case{"last app URL poisoned: the page itself", std::nullopt, kAppOrigin + "/last", true,
               page},
          Case{"a target already pending", kAppOrigin + "/deep", kAppOrigin + "/last", false,
               kAppOrigin + "/deep"}}) {
        SCOPED_TRACE(c.name);
        // Fresh flags for each case keep one case's poisoned last-app-URL lock out of the next.
        host::LoadFlags fresh;
        flags = fresh;
        open(page);
        set_pending(c.pending_before);
        *flags.last_app_url->lock() = c.last_app_url;
        if (c.poison_last) {
            // Throwing while the lock is held poisons it, which is the state the poisoned case
            // tests.
            try {
                auto lock = flags.last_app_url->lock();
                throw std::runtime_error("fails while holding the lock");
            } catch (const std::runtime_error&) {
            }
        }
        flags.app_navigation_started->store(true);
        answer = {{false, 0}, 700ms};
        NavigationWatcher watcher(state());
        watcher.tick();
        EXPECT_TRUE(wait_for_url(running, "main", local("offline.html")));
        EXPECT_EQ(pending(), c.pending_after);
    }
}

// A network-class failure sends any page to offline.html at once, without a probe, keeping the
// last app URL as the place to return to.
TEST_F(NavigationWatcherTicks, ANetworkFailureGoesOfflineFromAnyPage) {
    for (const std::string& url : {local("engine-lost.html"), std::string("about:blank"),
                                   kEngineOrigin + "/", kAppOrigin + "/x", std::string("")}) {
        SCOPED_TRACE(url);
        host::LoadFlags fresh;
        flags = fresh;
        set_pending(std::nullopt);
        if (url.empty()) {
            open(kAppOrigin + "/x");
            running.backend->inject_failure(shell::headless::Operation::Url, "no answer");
        } else {
            open(url);
        }
        *flags.last_app_url->lock() = kAppOrigin + "/last";
        flags.load_outcome->store(LoadOutcome::NetworkFailure);
        probe_starts.clear();
        NavigationWatcher watcher(state());
        watcher.tick();
        running.backend->clear_failure(shell::headless::Operation::Url);
        EXPECT_TRUE(wait_for_url(running, "main", local("offline.html")));
        // A network-class failure skips the probe entirely.
        EXPECT_TRUE(probe_starts.empty());
        EXPECT_EQ(pending(), kAppOrigin + "/last");
    }
    // The error page stores nothing when there is no last app URL, and keeps what is pending.
    for (const std::optional<std::string>& before :
         {std::optional<std::string>(), std::optional<std::string>(kAppOrigin + "/deep")}) {
        // From about:blank with no last app URL, the pending target stays as it was, whether empty
        // or set.
        host::LoadFlags fresh;
        flags = fresh;
        open("about:blank");
        set_pending(before);
        flags.load_outcome->store(LoadOutcome::NetworkFailure);
        NavigationWatcher watcher(state());
        watcher.tick();
        EXPECT_TRUE(wait_for_url(running, "main", local("offline.html")));
        EXPECT_EQ(pending(), before);
    }
}

TEST_F(NavigationWatcherTicks, PagesThatAreNotItsOwnAreLeftAlone) {
    // Pages that are neither the start page, the offline page nor the app are left alone over two
    // ticks, even with every signal set.
    for (const std::string& url :
         {local("engine-failed.html"), std::string("about:blank"), kEngineOrigin + "/",
          std::string("https://example.com/"), std::string("chrome-error://chromewebdata/")}) {
        SCOPED_TRACE(url);
        if (url.starts_with("chrome-error")) {
            continue;  // an error page always falls back; covered elsewhere
        }
        open(url);
        flags.app_navigation_started->store(true);
        flags.load_outcome->store(LoadOutcome::OtherFailure);
        flags.load_results_on->store(true);
        probe_starts.clear();
        NavigationWatcher watcher(state());
        mark();
        watcher.tick();
        watcher.tick();
        EXPECT_TRUE(probe_starts.empty());
        expect_stays();
    }
}

TEST_F(NavigationWatcherTicks, TheWebViewsErrorPageFallsBackAtOnce) {
    // Every load fails with CannotConnect, so the navigation ends on the web view's error page.
    // One tick then falls back without a probe and keeps the last app URL as the pending target.
    running.backend->set_loader([](const PageRequest&) {
        return PageResponse::failure(shell::WebErrorStatus::CannotConnect);
    });
    auto target = url::Url::parse(kAppOrigin + "/gone");
    ASSERT_TRUE(window().navigate(*target).ok());
    ASSERT_TRUE(wait_for_url(running, "main", "chrome-error://chromewebdata/"));
    *flags.last_app_url->lock() = kAppOrigin + "/gone";
    NavigationWatcher watcher(state());
    watcher.tick();
    EXPECT_TRUE(wait_for_url(running, "main", local("offline.html")));
    EXPECT_TRUE(probe_starts.empty());
    EXPECT_EQ(pending(), kAppOrigin + "/gone");
}

TEST_F(NavigationWatcherTicks, WithoutAClientTheStartPageGoesOfflineAndStays) {
    // Without an HTTP client the start page goes offline without probing. offline.html is reopened
    // each round, so each 5 s tick starts there and stays.
    client_present = false;
    open(local("starting.html"));
    NavigationWatcher watcher(state());
    watcher.tick();
    EXPECT_TRUE(wait_for_url(running, "main", local("offline.html")));
    for (int i = 0; i < 4; ++i) {
        clock.advance(5s);
        mark();
        watcher.tick();
        expect_stays();
        open(local("offline.html"));
    }
    EXPECT_TRUE(probe_starts.empty());
}

TEST_F(NavigationWatcherTicks, AnUnparsableAppOriginIsNeverReachable) {
    // An app origin that cannot be parsed is never probed; the start page goes offline.
    open(local("starting.html"));
    NavigationWatcherState s = state();
    s.app_origin = "not an origin";
    NavigationWatcher watcher(std::move(s));
    watcher.tick();
    EXPECT_TRUE(wait_for_url(running, "main", local("offline.html")));
    EXPECT_TRUE(probe_starts.empty());
}

TEST_F(NavigationWatcherTicks, APoisonedPendingTargetIsNeitherTakenNorFilled) {
    // The pending target cannot be read once its lock is poisoned. A reachable start page
    // therefore opens the root, and a later fallback from the app leaves the poisoned value in
    // place.
    set_pending(kAppOrigin + "/kept");
    try {
        auto lock = shell_state->pending_target.lock();
        throw std::runtime_error("fails while holding the lock");
    } catch (const std::runtime_error&) {
    }
    open(local("starting.html"));
    NavigationWatcher watcher(state());
    watcher.tick();
    EXPECT_TRUE(wait_for_url(running, "main", kAppOrigin + "/"));
    EXPECT_EQ(pending(), kAppOrigin + "/kept");

    open(kAppOrigin + "/page");
    *flags.last_app_url->lock() = kAppOrigin + "/page";
    flags.app_navigation_started->store(true);
    answer = {{false, 0}, 10ms};
    watcher.tick();
    EXPECT_TRUE(wait_for_url(running, "main", local("offline.html")));
    EXPECT_EQ(pending(), kAppOrigin + "/kept");
}

TEST_F(NavigationWatcherTicks, WithoutShellStateOnlineOpensTheRootAndOfflineStoresNothing) {
    // A second app with no ShellState: going online opens the root, and falling back goes offline
    // without storing anything.
    RunningApp bare{shell::AppBuilder(), context_with({window_config("main")})};
    bare.backend->set_loader([](const PageRequest&) { return PageResponse::page(200); });
    auto bare_window = *bare.app().get_window("main");
    // The fixture's state is reused, but its window and app are pointed at the bare app.
    NavigationWatcherState s = state();
    s.window = bare_window;
    s.app = bare.app();
    auto start = url::Url::parse(bare.app().local_page_origin() + "/starting.html");
    ASSERT_TRUE(bare_window.navigate(*start).ok());
    ASSERT_TRUE(wait_for_url(bare, "main", start->href()));
    NavigationWatcher watcher(std::move(s));
    watcher.tick();
    EXPECT_TRUE(wait_for_url(bare, "main", kAppOrigin + "/"));
    flags.load_outcome->store(LoadOutcome::NetworkFailure);
    *flags.last_app_url->lock() = kAppOrigin + "/x";
    watcher.tick();
    EXPECT_TRUE(wait_for_url(bare, "main", bare.app().local_page_origin() + "/offline.html"));
}

// The thread body: each tick is followed by 200 ms of sleep; a tick under way when the flag is
// cleared completes, sleeps, and the thread ends without another tick.
TEST_F(NavigationWatcherTicks, TheThreadEndsAfterTheTickThatSawTheFlagStillSet) {
    // navigation_watcher ticks until the flag is cleared. Here the probe clears the flag mid-tick,
    // so there is exactly one probe and one 200 ms sleep, and the tick still opens the root.
    open(local("offline.html"));
    answer = {{true, 200}, 10ms};
    NavigationWatcherState s = state();
    s.probe = [this](HttpClient&, std::string_view) {
        probe_starts.push_back(clock.elapsed());
        flag->store(false);  // quit while the probe is under way
        return AppProbeReply{true, 204};
    };
    int ticks_before_sleep = 0;
    clock.on_sleep = [&] { ++ticks_before_sleep; };
    navigation_watcher(std::move(s));
    EXPECT_EQ(probe_starts.size(), 1u);
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>{200ms});
    EXPECT_TRUE(wait_for_url(running, "main", kAppOrigin + "/"));
}

// The watcher as the program runs it, on its own thread with the real clock and the process's own
// HTTP client, against app servers on the loopback interface.
class NavigationWatcherLive : public ::testing::Test {
protected:
    NavigationWatcherLive() {
        // Every load answers 200, so only the app server's answers decide the outcome.
        running.backend->set_loader([](const PageRequest&) { return PageResponse::page(200); });
    }
    // Stopping here means a failed assertion cannot leave the thread running past the fixture.
    ~NavigationWatcherLive() override { stop(); }

    std::string local(const std::string& page) {
        return host::test_support::local_page_url(running, page);
    }
    void open(const std::string& url) {
        ASSERT_TRUE(host::test_support::open_in_main(running, url));
    }
    shell::Window window() { return *running.app().get_window("main"); }

    void start(const std::string& app_origin) {
        // ShellState is added only if the app has none, so later calls keep the first one. The
        // flag is set before the thread starts, so its first check sees it set.
        if (!running.app().try_state<host::ShellState>()) {
            running.app().manage(std::make_shared<host::ShellState>(app_origin, kEngineOrigin));
        }
        flag->store(true);
        m_thread = std::thread(navigation_watcher,
                               make_navigation_watcher_state(window(), app_origin, flag, flags));
    }
    void stop() {
        // Clearing the flag lets the thread end after its current tick and sleep, and the join
        // waits for that.
        flag->store(false);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    // Members are built in declaration order, so this environment is in place before the app and
    // the thread exist, and it lasts for the fixture's whole life.
    test_server::ScopedEnvironment no_proxies = test_server::without_proxies();
    NavigationLog navigations;
    RunningApp running{navigations.builder(), context_with()};
    std::shared_ptr<host::RunningFlag> flag = std::make_shared<host::RunningFlag>();
    host::LoadFlags flags;

private:
    std::thread m_thread;
};

TEST_F(NavigationWatcherLive, TheStartPageFollowsWhatTheAppServerAnswers) {
    using test_server::Answer;
    struct Case {
        const char* name;
        Answer answer;
        bool reachable;
    };
    const std::vector<Case> cases = {
        {"200", test_server::status_answer(200), true},
        {"404", test_server::status_answer(404), true},
        {"503", test_server::status_answer(503), false},
        {"200 after 650 ms", Answer{test_server::status_answer(200).bytes, 650ms}, true},
        {"200 after 750 ms", Answer{test_server::status_answer(200).bytes, 750ms}, false},
        {"never", Answer{"", 0ms, false, true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_server::TestHttpServer app([&](const std::string&) { return c.answer; });
        const std::string origin = "http://127.0.0.1:" + std::to_string(app.port());
        open(local("starting.html"));
        start(origin);
        // A slow machine may miss 650 ms once; offline.html then probes again within 5 s.
        EXPECT_TRUE(
            wait_for_url(running, "main", c.reachable ? origin + "/" : local("offline.html")));
        stop();
        ASSERT_FALSE(app.requests().empty());
        // The probe is a HEAD request for the root path over HTTP/1.1.
        EXPECT_TRUE(app.requests()[0].starts_with("HEAD / HTTP/1.1\r\n"));
    }
}

// Start offline, the app comes up, a load of the app fails with a network error and the window
// falls back, and once the app answers again the last app URL is reopened.
TEST_F(NavigationWatcherLive, TheTypicalSequence) {
    // The status is atomic because the server reads it on its own thread while the test changes
    // it.
    std::atomic<int> status{503};
    test_server::TestHttpServer app(
        [&](const std::string&) { return test_server::status_answer(status.load()); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(app.port());
    open(local("starting.html"));
    start(origin);
    ASSERT_TRUE(wait_for_url(running, "main", local("offline.html")));

    status = 200;
    ASSERT_TRUE(wait_for_url(running, "main", origin + "/"));

    // The user moves on inside the app (as the navigation policy records it), then the app goes
    // down and a load fails with a network error.
    *flags.last_app_url->lock() = origin + "/account?tab=2";
    // The last app URL is set before the page is opened, so the fallback has a place to return to.
    open(origin + "/account?tab=2");
    status = 503;
    // The network failure sends the window offline at once and stores the last app URL as the
    // pending target.
    flags.load_outcome->store(LoadOutcome::NetworkFailure);
    ASSERT_TRUE(wait_for_url(running, "main", local("offline.html")));
    EXPECT_EQ(*running.app().try_state<host::ShellState>()->pending_target.lock(),
              origin + "/account?tab=2");

    status = 200;
    // Once the app answers 200, a probe from offline.html reopens the pending target and clears
    // it.
    EXPECT_TRUE(wait_for_url(running, "main", origin + "/account?tab=2"));
    EXPECT_EQ(*running.app().try_state<host::ShellState>()->pending_target.lock(), std::nullopt);
}

}  // namespace
}  // namespace kelvo::connectivity
