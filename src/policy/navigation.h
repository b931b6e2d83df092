// The main window's navigation and new-window hooks: the web view shows only the local pages, the
// web app and the engine's pages; outside links (http and https pages of other hosts, mail
// links) go to the system's default handler instead, and nothing ever opens a second window.
//
// Both hooks decide with `classify_navigation` against the origins of `ShellState` and the
// running shell's local-page origin, on the main thread. `handle_navigation` also records, for
// the navigation watcher and the page-load failure hook, that the web app is being loaded, the
// last app URL let through and whether the window is on the app origin. Neither writes a log line.
#pragma once

#include <memory>

#include "host/run_state.h"
#include "shell/app.h"
#include "shell/window.h"
#include "url/url.h"

namespace kelvo::policy {

// The load flags the navigation hook writes.
struct NavigationRecords {
    std::shared_ptr<host::AppNavigationStarted> app_navigation_started;
    std::shared_ptr<host::LastAppUrl> last_app_url;
    std::shared_ptr<host::OnAppOrigin> on_app_origin;
};

// True lets the web view go to `url`. Refuses everything until `ShellState` is registered. An
// in-window URL is allowed; on the app origin it sets `AppNavigationStarted` and records the URL
// in `LastAppUrl` (not when that lock is poisoned), and every allowed URL sets `OnAppOrigin` to
// whether it is on the app origin. An outside URL is handed to the opener facility (whatever
// comes of that) and refused; any other URL is refused.
bool handle_navigation(const shell::AppHandle& app, const NavigationRecords& records,
                       const url::Url& url);

// Always refuses. An outside URL, or a page of the app origin, is first handed to the opener
// facility, so that it opens in the system's browser; the features are not used.
shell::NewWindowResponse handle_new_window(const shell::AppHandle& app, const url::Url& url,
                                           const shell::NewWindowFeatures& features);

// The two hooks as the window builder takes them, each holding its own application handle.
shell::NavigationHook navigation_hook(shell::AppHandle app, NavigationRecords records);
shell::NewWindowHook new_window_hook(shell::AppHandle app);

}  // namespace kelvo::policy
