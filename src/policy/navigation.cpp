/*
 * Implements the main window's navigation and new-window hooks. Both look up `ShellState` on each
 * call and classify the URL through one shared helper. Allowed in-app navigations also write the
 * shared load flags in `NavigationRecords`, and outside URLs go to the opener facility. The hook
 * factories wrap these functions in lambdas that own a copy of the application handle.
 */
#include "policy/navigation.h"

#include <string>
#include <utility>

#include "policy/url_policy.h"
#include "shell/opener.h"

namespace kelvo::policy {

namespace {

NavigationClass classify(const shell::AppHandle& app, const host::ShellState& state,
                         const std::string& url) {
    // Binding the state's origins and the local-page origin here makes both hooks answer the same
    // question the same way.
    return classify_navigation(url, state.app_origin, state.scanner_origin,
                               app.local_page_origin());
}

// Opens `url` with the system's default handler; what comes of it is not the caller's concern.
void open_outside(const shell::AppHandle& app, const std::string& url) {
    if (auto opener = app.facility<shell::OpenerFacility>()) {
        (void)opener->open_url(url);
    }
}

}  // namespace

bool handle_navigation(const shell::AppHandle& app, const NavigationRecords& records,
                       const url::Url& url) {
    const auto state = app.try_state<host::ShellState>();
    if (!state) {
        return false;
    }
    const std::string& text = url.href();
    switch (classify(app, *state, text)) {
        case NavigationClass::InApp: {
            // InApp also covers local pages and engine pages; only the app origin counts as
            // loading the web app.
            const bool on_app = same_origin(url, state->app_origin);
            if (on_app) {
                records.app_navigation_started->store(true);
                auto last = records.last_app_url->lock();
                if (!last.poisoned()) {
                    *last = text;
                }
            }
            // Written for every allowed URL, so moving to a local page or an engine page sets it
            // back to false.
            records.on_app_origin->store(on_app);
            return true;
        }
        case NavigationClass::External:
            open_outside(app, text);
            // Refused so the web view stays on its current page while the system handler opens the
            // link.
            return false;
        case NavigationClass::Blocked:
            return false;
    }
    return false;
}

shell::NewWindowResponse handle_new_window(const shell::AppHandle& app, const url::Url& url,
                                           const shell::NewWindowFeatures& /*features*/) {
    const auto state = app.try_state<host::ShellState>();
    if (!state) {
        return shell::NewWindowResponse::deny();
    }
    const std::string& text = url.href();
    // A new-window request for an app page opens in the browser; local or engine pages and blocked
    // URLs are simply dropped.
    if (classify(app, *state, text) == NavigationClass::External ||
        same_origin(url, state->app_origin)) {
        open_outside(app, text);
    }
    return shell::NewWindowResponse::deny();
}

shell::NavigationHook navigation_hook(shell::AppHandle app, NavigationRecords records) {
    // The lambda owns its handle and records, so the hook stays usable for as long as the shell
    // keeps it.
    return [app = std::move(app), records = std::move(records)](const url::Url& url) {
        return handle_navigation(app, records, url);
    };
}

shell::NewWindowHook new_window_hook(shell::AppHandle app) {
    return [app = std::move(app)](const url::Url& url, const shell::NewWindowFeatures& features) {
        return handle_new_window(app, url, features);
    };
}

}  // namespace kelvo::policy
