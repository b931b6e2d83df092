/*
 * Runs a worker loop that, after each pause, classifies the main window's current URL, takes and
 * clears the load flags left by the load hook, and then probes the app's root, shows the offline
 * page, returns to the app or does nothing. The watcher keeps the URL and time of its last action,
 * so it does not act on the same page again within `watcher_repeat_window`, and the time of its
 * last probe, which spaces probes made from the offline page. `go_offline` stores where to return
 * in the shell state's pending target and `go_online` takes it back out.
 */
#include "connectivity/navigation_watcher.h"

#include <utility>

#include "host/page_location.h"
#include "host/window_helpers.h"
#include "policy/url_policy.h"
#include "shell/local_page.h"
#include "url/url.h"

namespace kelvo::connectivity {

namespace {

constexpr std::string_view kErrorPageScheme = "chrome-error";
constexpr std::string_view kAboutScheme = "about";
constexpr std::string_view kLocalPageSchemeHost = "localhost";

}  // namespace

// The checks run in a fixed order: named local pages first, so the offline and start pages are
// known before any origin test, then the app origin, then other local pages by scheme and host or
// by the local page origin's hostname, then the error and about schemes; text that does not parse
// is `Other`.
PageClass classify_url_text(std::string_view text, std::string_view local_page_origin,
                            std::string_view app_origin) {
    auto url = url::Url::parse(text);
    if (!url) {
        return PageClass::Other;
    }
    if (auto name = host::local_page_name(*url, local_page_origin)) {
        if (*name == offline_page) {
            return PageClass::OfflinePage;
        }
        if (*name == start_page) {
            return PageClass::StartPage;
        }
        return PageClass::OtherLocalPage;
    }
    if (policy::same_origin(*url, app_origin)) {
        return PageClass::App;
    }
    if (url->scheme() == shell::local_page_scheme && url->hostname() == kLocalPageSchemeHost) {
        return PageClass::OtherLocalPage;
    }
    auto local_root = url::Url::parse(local_page_origin);
    // A URL without a host is kept out, so it is never matched by hostname against the local page
    // origin's.
    if (local_root && url->host_type() != url::HostType::None &&
        url->hostname() == local_root->hostname()) {
        return PageClass::OtherLocalPage;
    }
    if (url->scheme() == kErrorPageScheme) {
        return PageClass::NavigationError;
    }
    if (url->scheme() == kAboutScheme) {
        return PageClass::AboutPage;
    }
    return PageClass::Other;
}

ClassifiedPage classify_page(const shell::Window& window, std::string_view app_origin) {
    auto current = window.url();
    if (!current.ok()) {
        return ClassifiedPage{};
    }
    ClassifiedPage page;
    page.url_text = current->href();
    page.page_class =
        classify_url_text(*page.url_text, window.app().local_page_origin(), app_origin);
    return page;
}

// With load results on, only an `OtherFailure` asks for a probe: a `NetworkFailure` already sends
// the page offline in `tick`, and no failure means the load went through. Without them, any app
// navigation started since the last tick asks for one.
bool app_probe_wanted(std::uint8_t load_outcome, bool navigation_started, bool results_on) {
    return results_on ? load_outcome == host::LoadOutcome::OtherFailure : navigation_started;
}

// A reply that took longer than `watcher_longest_reachable_probe` counts as unreachable even with
// a status in range.
bool counts_as_reachable(const AppProbeReply& reply, std::chrono::nanoseconds elapsed) {
    return elapsed <= watcher_longest_reachable_probe && reply.responded &&
           reply.status >= watcher_lowest_reachable_status &&
           reply.status <= watcher_highest_reachable_status;
}

NavigationWatcherState make_navigation_watcher_state(const shell::Window& window,
                                                     std::string app_origin,
                                                     std::shared_ptr<host::RunningFlag> running,
                                                     const host::LoadFlags& flags) {
    return NavigationWatcherState{window,
                                  window.app(),
                                  std::move(app_origin),
                                  std::move(running),
                                  flags.load_outcome,
                                  flags.app_navigation_started,
                                  flags.load_results_on,
                                  flags.last_app_url};
}

NavigationWatcher::NavigationWatcher(NavigationWatcherState state) : m_state(std::move(state)) {}

// Returning false ends the loop once `running` is cleared. The exchanges take the outcome and
// started flag and reset them, so each failure or start is seen by one tick; a `NetworkFailure`
// turns the page into `NavigationError` whatever its URL.
bool NavigationWatcher::tick() {
    host::WorkerClock& clock = *m_state.clock;
    if (!m_state.running->load()) {
        m_last_action_url.reset();
        return false;
    }
    ClassifiedPage page = classify_page(m_state.window, m_state.app_origin);
    const std::uint8_t outcome = m_state.load_outcome->exchange(host::LoadOutcome::NoFailure);
    const bool started = m_state.navigation_started->exchange(false);
    const bool results_on = m_state.results_on->load();
    if (outcome == host::LoadOutcome::NetworkFailure) {
        page.page_class = PageClass::NavigationError;
    }
    const bool probe_wanted = app_probe_wanted(outcome, started, results_on);

    // The same URL is left alone for a while after an action on it, unless a load failed.
    if (outcome == host::LoadOutcome::NoFailure && page.url_text && m_last_action_url &&
        *page.url_text == *m_last_action_url &&
        host::elapsed_since(m_last_action_at, clock.now()) < watcher_repeat_window) {
        return true;
    }
    m_last_action_url.reset();

    // The start page always probes and goes either way; the offline page leaves only when a probe
    // succeeds; the app page probes only when asked to; an error page goes offline without
    // probing.
    switch (page.page_class) {
        case PageClass::StartPage:
            if (probe_app()) {
                go_online(page.url_text);
            } else {
                go_offline(page.page_class, page.url_text);
            }
            break;
        case PageClass::OfflinePage:
            // With no probe made yet, one is made at once; after that, at most one per
            // `watcher_offline_probe_spacing`.
            if (!m_last_probe_at || host::elapsed_since(*m_last_probe_at, clock.now()) >=
                                        watcher_offline_probe_spacing) {
                if (probe_app()) {
                    go_online(page.url_text);
                }
            }
            break;
        case PageClass::App:
            if (probe_wanted && !probe_app()) {
                go_offline(page.page_class, page.url_text);
            }
            break;
        case PageClass::NavigationError:
            go_offline(page.page_class, page.url_text);
            break;
        case PageClass::OtherLocalPage:
        case PageClass::AboutPage:
        case PageClass::Other:
            break;
    }
    return true;
}

// The probe time is recorded first, so a failed parse or a missing client still counts toward the
// offline-page spacing. The probed URL is "/" resolved against the origin; with no client the app
// counts as unreachable.
bool NavigationWatcher::probe_app() {
    host::WorkerClock& clock = *m_state.clock;
    m_last_probe_at = clock.now();
    auto origin = url::Url::parse(m_state.app_origin);
    if (!origin) {
        return false;
    }
    auto root = url::Url::parse("/", &*origin);
    if (!root) {
        return false;
    }
    HttpClient* client = m_state.client ? m_state.client() : nullptr;
    if (client == nullptr) {
        return false;
    }
    const auto t0 = clock.now();
    const AppProbeReply reply = m_state.probe(*client, root->href());
    return counts_as_reachable(reply, host::elapsed_since(t0, clock.now()));
}

// A stored pending target wins and is cleared in the same locked step; with none, or with a
// poisoned lock, the window goes to the origin with a trailing slash.
void NavigationWatcher::go_online(const std::optional<std::string>& url_text) {
    std::optional<std::string> taken;
    if (auto shell_state = m_state.app.try_state<host::ShellState>()) {
        auto pending = shell_state->pending_target.lock();
        if (!pending.poisoned()) {
            taken = std::exchange(*pending, std::nullopt);
        }
    }
    const std::string target = taken ? *taken : m_state.app_origin + "/";
    host::navigate_window(m_state.window, target);
    remember_action(url_text);
}

// The return target is the last app URL for an error page, the last app URL or else the current
// one for the app, and nothing for other pages; a pending target already stored is kept. The
// offline page is shown even when the target is left unset.
void NavigationWatcher::go_offline(PageClass page_class,
                                   const std::optional<std::string>& url_text) {
    if (auto shell_state = m_state.app.try_state<host::ShellState>()) {
        // Lock order: `pending_target`, then `LastAppUrl` inside it.
        auto pending = shell_state->pending_target.lock();
        if (!pending.poisoned()) {
            std::optional<std::string> target;
            if (page_class == PageClass::NavigationError) {
                target = host::read_last_app_url(*m_state.last_app_url);
            } else if (page_class == PageClass::App) {
                target = host::read_last_app_url(*m_state.last_app_url);
                if (!target) {
                    target = url_text;
                }
            }
            if (target && !pending->has_value()) {
                *pending = std::move(target);
            }
        }
    }
    host::show_local_page(m_state.window, offline_page);
    remember_action(url_text);
}

void NavigationWatcher::remember_action(const std::optional<std::string>& url_text) {
    m_last_action_url = url_text;
    m_last_action_at = m_state.clock->now();
}

// The loop stops when `tick` returns false or when the clock's sleep does.
void navigation_watcher(NavigationWatcherState state) {
    host::WorkerClock& clock = *state.clock;
    NavigationWatcher watcher(std::move(state));
    while (watcher.tick() && clock.sleep(watcher_tick_pause)) {
    }
}

void start_navigation_watcher(host::WorkerThreads& workers, NavigationWatcherState state) {
    state.clock = &workers.clock();
    workers.start([state = std::move(state)]() mutable { navigation_watcher(std::move(state)); });
}

}  // namespace kelvo::connectivity
