/*
 * Connects the shell's deep-link facility to the policy code at setup, and each function does
 * nothing when the facility is missing. take_launch_deep_link also needs the ShellState, both for
 * its app origin and for the lock on its pending target.
 */
#include "host/deep_link_setup.h"

#include "host/run_state.h"
#include "policy/deep_links.h"
#include "policy/url_policy.h"
#include "shell/deep_link.h"

namespace kelvo::host {

void take_launch_deep_link(const shell::AppHandle& app) {
    auto deep_links = app.facility<shell::DeepLinkFacility>();
    if (!deep_links) {
        return;
    }
    auto links = deep_links->launch_links();
    // A failed query and an empty list both stop here; of the launch links, only the first is
    // used.
    if (!links || links->empty()) {
        return;
    }
    auto state = app.try_state<ShellState>();
    if (!state) {
        return;
    }
    auto target = policy::deep_link_target(links->front().href(), state->app_origin);
    if (!target) {
        return;
    }
    // If the lock is poisoned nothing is written, so the launch link is dropped.
    auto pending = state->pending_target.lock();
    if (!pending.poisoned()) {
        *pending = std::move(*target);
    }
}

void install_deep_link_handler(const shell::AppHandle& app) {
    if (auto deep_links = app.facility<shell::DeepLinkFacility>()) {
        // The lambda captures `app` by value, so the handler keeps its own handle after this call
        // returns.
        deep_links->on_open_url(
            [app](const std::string& delivery) { policy::on_deep_link_urls(app, delivery); });
    }
}

void register_deep_link_schemes(const shell::AppHandle& app) {
    if (auto deep_links = app.facility<shell::DeepLinkFacility>()) {
        (void)deep_links->register_all();
    }
}

}  // namespace kelvo::host
