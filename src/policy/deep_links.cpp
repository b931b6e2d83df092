#include "policy/deep_links.h"

#include "host/run_state.h"
#include "host/window_helpers.h"
#include "policy/url_policy.h"
#include "shell/deep_link.h"
#include "shell/deep_link_delivery.h"

namespace kelvo::policy {

void on_deep_link_urls(const shell::AppHandle& app, const std::string& delivery) {
    auto links = shell::parse_deep_link_delivery(delivery);
    if (!links) {
        return;
    }
    for (const url::Url& link : *links) {
        // The window comes forward before the link is looked at, so a refused link still
        // brings it forward.
        auto window = host::bring_main_window_forward(app);
        if (!window) {
            continue;
        }
        auto state = app.try_state<host::ShellState>();
        if (!state) {
            continue;
        }
        auto target = deep_link_target(link.href(), state->app_origin);
        if (!target) {
            continue;
        }
        auto current = window->url();
        if (!current || !same_origin(current.value(), app.local_page_origin())) {
            // The web app, an engine page or an error page: open the target now; the navigation
            // policy still decides.
            host::navigate_window(*window, *target);
            continue;
        }
        {
            auto pending = state->pending_target.lock();
            if (!pending.poisoned()) {
                *pending = std::move(*target);
            }
        }
        host::show_local_page(*window, "starting.html");
    }
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& /*working_folder*/) {
    if (auto deep_links = app.facility<shell::DeepLinkFacility>()) {
        (void)deep_links->handle_cli_arguments(arguments);
    }
    (void)host::bring_main_window_forward(app);
}

}  // namespace kelvo::policy
