// The navigation watcher: a worker thread that keeps the main window on the web app while the app
// answers and on the local page offline.html while it does not.
//
// Each tick it sorts the window's current URL into a `PageClass`, consumes the load signals of the
// navigation policy and the page-load failure hook, probes the app origin when the class and the
// signals call for it, and acts: from the start page or offline.html into the app (the pending
// target, else the app root) when the app is reachable; from the start page, the app or an error
// page to offline.html when it is not, remembering the app URL to come back to. After each tick
// it sleeps 200 ms; it ends at the first tick that finds the running flag cleared, or when its
// sleep is cut short by the workers' stop.
//
// Rules that ration the work: after an action the same URL is left alone for 15 s; on
// offline.html probes come at most every 5 s, start to start; a probe counts as reachable only
// when a response with a status from 100 to 499 arrived within 700 ms (inclusive).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connectivity/http_client.h"
#include "connectivity/reachability_probe.h"
#include "host/run_state.h"
#include "host/worker_clock.h"
#include "host/worker_threads.h"
#include "shell/app.h"
#include "shell/window.h"

namespace kelvo::connectivity {

inline constexpr std::chrono::milliseconds watcher_tick_pause{200};
inline constexpr std::chrono::seconds watcher_repeat_window{15};
inline constexpr std::chrono::seconds watcher_offline_probe_spacing{5};
inline constexpr std::chrono::milliseconds watcher_longest_reachable_probe{700};
inline constexpr std::uint16_t watcher_lowest_reachable_status = 100;
inline constexpr std::uint16_t watcher_highest_reachable_status = 499;

inline constexpr std::string_view start_page = "starting.html";
inline constexpr std::string_view offline_page = "offline.html";

// The class of the main web view's current URL.
enum class PageClass : std::uint8_t {
    StartPage = 0,
    OfflinePage = 1,
    OtherLocalPage = 2,
    App = 3,
    NavigationError = 4,
    AboutPage = 5,
    Other = 6,
};

// What `classify_page` found: the class and the tick's URL text (none when the window could not
// tell its URL).
struct ClassifiedPage {
    PageClass page_class = PageClass::Other;
    std::optional<std::string> url_text;
};

// The class of a URL text, by these rules in order: on `local_page_origin`, starting.html and
// offline.html (the path after any number of leading "/", byte for byte) are the start and offline
// pages and every other path another local page; on `app_origin`, the app; the shell's local-page
// scheme with the host "localhost", or any URL on the host of `local_page_origin`, another local
// page; the scheme "chrome-error" an error page; "about" an about page; anything else, and a text
// that does not parse, `Other`.
PageClass classify_url_text(std::string_view text, std::string_view local_page_origin,
                            std::string_view app_origin);

// The window's current URL, classified against the running shell's local-page origin.
ClassifiedPage classify_page(const shell::Window& window, std::string_view app_origin);

// Whether an `App` page should be probed: once the page-load failure hook reports results, only
// after an other-class load failure; before that, after the start of an app navigation.
bool app_probe_wanted(std::uint8_t load_outcome, bool navigation_started, bool results_on);

// The reachability rule: a response, a status from 100 to 499, and at most 700 ms.
bool counts_as_reachable(const AppProbeReply& reply, std::chrono::nanoseconds elapsed);

// What setup hands to the watcher thread.
struct NavigationWatcherState {
    // The window "main".
    shell::Window window;
    shell::AppHandle app;
    // The app origin, serialised, without a trailing "/".
    std::string app_origin;
    std::shared_ptr<host::RunningFlag> running;
    std::shared_ptr<host::LoadOutcome> load_outcome;
    std::shared_ptr<host::AppNavigationStarted> navigation_started;
    std::shared_ptr<host::LoadResultsOn> results_on;
    std::shared_ptr<host::LastAppUrl> last_app_url;
    // How the thread reads time and pauses.
    host::WorkerClock* clock = &host::system_worker_clock();
    // The process-wide client (`watcher_client`) and the probe (`probe_app_reachability`).
    std::function<HttpClient*()> client = watcher_client;
    std::function<AppProbeReply(HttpClient& client, std::string_view url)> probe =
        probe_app_reachability;
};

// The state for `window` with the shared references of `flags`.
NavigationWatcherState make_navigation_watcher_state(const shell::Window& window,
                                                     std::string app_origin,
                                                     std::shared_ptr<host::RunningFlag> running,
                                                     const host::LoadFlags& flags);

// The watcher's work, one tick at a time, with its memory of the last action and the last probe.
class NavigationWatcher {
public:
    explicit NavigationWatcher(NavigationWatcherState state);

    // One tick without its pause. False, with the memory dropped, when the running flag was found
    // cleared: the thread then ends.
    bool tick();

    const NavigationWatcherState& state() const { return m_state; }

private:
    // Probes the app origin's root; true when it counts as reachable.
    bool probe_app();
    void go_online(const std::optional<std::string>& url_text);
    void go_offline(PageClass page_class, const std::optional<std::string>& url_text);
    void remember_action(const std::optional<std::string>& url_text);

    NavigationWatcherState m_state;
    std::optional<std::string> m_last_action_url;
    std::chrono::nanoseconds m_last_action_at{0};
    std::optional<std::chrono::nanoseconds> m_last_probe_at;
};

// The thread body: ticks, each followed by a 200 ms sleep, until the running flag is cleared or a
// sleep is cut short.
void navigation_watcher(NavigationWatcherState state);

// Runs `navigation_watcher` on a thread of `workers`, with their clock. A thread that cannot be
// created is a panic.
void start_navigation_watcher(host::WorkerThreads& workers, NavigationWatcherState state);

}  // namespace kelvo::connectivity
