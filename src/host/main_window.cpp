/*
 * Builds the main window from its configured settings. It adds a user agent naming the app and its
 * version, the bridge script for the allowed origins, the navigation and new-window hooks, and a
 * load watch on the native web view. The members of LoadFlags are handed to the navigation hook
 * and the load watch, and the flags are returned together with the window.
 */
#include "host/main_window.h"

#include <utility>
#include <vector>

#include "config/shell_config.h"
#include "connectivity/load_watch.h"
#include "host/host_log.h"
#include "policy/bridge.h"
#include "policy/navigation.h"

namespace kelvo::host {

std::string main_user_agent(std::string_view identifier, const config::SemanticVersion& version) {
    // For an identifier "app.id" at version 0.1.0 this gives the browser agent followed by "
    // app.id/0.1.0".
    std::string agent(kBrowserUserAgent);
    agent += ' ';
    agent += identifier;
    agent += '/';
    agent += version.to_string();
    return agent;
}

Result<MainWindow> build_main_window(const shell::AppHandle& app, std::string_view app_origin,
                                     std::optional<std::string_view> scanner_origin) {
    const config::ShellContext& context = app.context();
    const config::MainWindowSettings* configured =
        config::find_window(context.config, kMainWindowLabel);
    // A missing window entry fails before any builder is created.
    if (configured == nullptr) {
        return fail("the main window is not configured");
    }
    const config::MainWindowSettings settings = *configured;
    LoadFlags flags;
    std::string user_agent = main_user_agent(context.config.identifier, context.product.version);

    auto builder = shell::WindowBuilder::from_config(app, settings);
    if (!builder) {
        return fail(builder.error());
    }
    // The allowed list is built from the app origin and the engine origin, which may be absent;
    // the bridge script gets only these.
    const std::vector<std::string> allowed =
        policy::configured_origins({app_origin, scanner_origin});
    builder.value()
        .title(std::string(kMainWindowTitle))
        .user_agent(std::move(user_agent))
        .initialization_script_for_main_only(policy::bridge_script(allowed))
        .on_navigation(policy::navigation_hook(
            app, {flags.app_navigation_started, flags.last_app_url, flags.on_app_origin}))
        .on_new_window(policy::new_window_hook(app));
    auto window = builder.value().build();
    if (!window) {
        return fail(window.error());
    }

    // A failed watch is only logged, and the window is still returned, so the app runs without
    // load results.
    auto watched = window.value().with_native_webview(
        [on_app = flags.on_app_origin, outcome = flags.load_outcome,
         results_on = flags.load_results_on](shell::NativeWebview& controller) mutable {
            connectivity::install_load_watch(controller, std::move(on_app), std::move(outcome),
                                             std::move(results_on));
        });
    if (!watched) {
        append_host_log("load results off error=" + std::string(kNativeWebviewAccess));
    }
    // The flags are moved out last, after every lambda above has taken its copies of their
    // members.
    return MainWindow{std::move(window).value(), std::move(flags)};
}

}  // namespace kelvo::host
