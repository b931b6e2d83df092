// Setup, one block per step, in the order the steps run. Each step starts only after the one before
// it finished; none is undone when a later one fails.
#include "host/setup.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "connectivity/navigation_watcher.h"
#include "engine/engine_watchdog.h"
#include "engine/tray_status_poller.h"
#include "host/deep_link_setup.h"
#include "host/engine_launch.h"
#include "host/host_log.h"
#include "host/main_window.h"
#include "host/menus.h"
#include "host/run_state.h"
#include "host/setup_steps.h"
#include "host/worker_threads.h"
#include "policy/bridge.h"

namespace kelvo::host {

Result<void> setup_host(shell::AppHandle& app) {
    // Step 1: the app origin.
    const std::string app_origin = resolve_app_origin();

    // Step 2: the running flag, registered and kept for the worker threads; and the worker
    // threads, registered so that the run's exit stops them.
    auto running = std::make_shared<RunningFlag>();
    (void)app.manage(running);
    auto workers = std::make_shared<WorkerThreads>();
    (void)app.manage(workers);

    // Step 3: the engine port.
    auto picked = pick_engine_port();
    if (!picked) {
        return fail(picked.error());
    }
    const std::uint16_t engine_port = *picked;

    // Step 4: the engine launch; a failure leaves the host without an engine.
    std::optional<std::string> scanner_origin;
    {
        auto launched = launch_engine(app, engine_port);
        if (launched) {
            append_host_log("sidecar spawned pid=" + std::to_string(launched->id()) +
                            " port=" + std::to_string(engine_port));
            (void)app.manage(std::make_shared<EngineChild>(std::move(launched).value()));
            scanner_origin = engine_origin(engine_port);
        } else {
            append_host_log("sidecar unavailable reason=" + sanitize_log_text(launched.error()));
        }
    }

    // Step 5: the shell state.
    (void)app.manage(std::make_shared<ShellState>(app_origin, scanner_origin));

    // Step 6: the run-time capability "shell-bridge" for window "main" on the app origin and the
    // engine origin.
    policy::add_bridge_capability(app, app_origin, scanner_origin);

    // Steps 7 and 8: the main window, built from the configured window "main" with its load flags,
    // title, user agent, bridge script and navigation policies; then the page-load failure hook on
    // its native web view. Setup keeps the window and the load flags for the steps below.
    auto built = build_main_window(app, app_origin, scanner_origin);
    if (!built) {
        return fail(built.error());
    }
    MainWindow main_window = std::move(built).value();

    // Step 9: the menu bar, and the window's inner height restored.
    if (auto menu_bar = build_menu_bar(app, main_window.window); !menu_bar) {
        return fail(menu_bar.error());
    }

    // Step 10: the tray; its "pause" and "resume" items and the tray itself go to the tray status
    // poller.
    auto tray = build_tray(app, engine_port);
    if (!tray) {
        return fail(tray.error());
    }

    // Step 11: the navigation watcher thread, with the main window and its load flags.
    connectivity::start_navigation_watcher(
        *workers, connectivity::make_navigation_watcher_state(main_window.window, app_origin,
                                                              running, main_window.flags));

    // Step 12: the deep link given at launch as the pending target, then the handler of later
    // links, then the scheme's registration for the current user (a failure is dropped).
    take_launch_deep_link(app);
    install_deep_link_handler(app);
    register_deep_link_schemes(app);

    // Step 13: only with an engine origin, the tray status poller and the engine watchdog threads.
    if (scanner_origin) {
        engine::start_tray_status_poller(
            *workers,
            engine::TrayPollerState{tray->tray, tray->pause_item, tray->resume_item, engine_port});
        engine::start_engine_watchdog(
            *workers,
            engine::EngineWatchdogState{main_window.window, *scanner_origin, running, engine_port});
    }

    return {};
}

}  // namespace kelvo::host
