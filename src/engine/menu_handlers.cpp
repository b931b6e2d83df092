/*
 * Maps menu ids onto window moves and engine control posts. `handle_app_menu` reads the engine
 * status from `ShellState`, and `scanner_page` turns it into either a local page name or a URL,
 * which is shown with `show_local_page` or `navigate_window` according to its kind.
 * `handle_tray_menu` forwards pause and resume to `post_engine_control`, which holds the main
 * thread for the whole exchange.
 */
#include "engine/menu_handlers.h"

#include "engine/loopback_client.h"
#include "host/window_helpers.h"

namespace kelvo::engine {

ScannerPage scanner_page(host::EngineStatus status,
                         const std::optional<std::string>& scanner_origin) {
    using Kind = ScannerPage::Kind;
    switch (status) {
        case host::EngineStatus::Starting:
            return {Kind::LocalPage, "scanner-starting.html"};
        case host::EngineStatus::Ready:
            // `Ready` without a scanner origin has no URL to go to, so it shows the unavailable
            // page.
            if (scanner_origin) {
                return {Kind::Url, *scanner_origin + "/"};
            }
            return {Kind::LocalPage, "engine-unavailable.html"};
        case host::EngineStatus::Failed:
            return {Kind::LocalPage, "engine-failed.html"};
        case host::EngineStatus::Unavailable:
            return {Kind::LocalPage, "engine-unavailable.html"};
        case host::EngineStatus::Lost:
            break;
    }
    // `Lost` reaches this return through the `break`, and so does any value outside the listed
    // cases.
    return {Kind::LocalPage, "engine-lost.html"};
}

void handle_app_menu(shell::AppHandle& app, const shell::MenuEvent& event) {
    if (event.id == "go-app") {
        // The start page is shown only when a window came forward.
        if (auto window = host::bring_main_window_forward(app)) {
            host::show_local_page(*window, "starting.html");
        }
        return;
    }
    if (event.id != "go-scanner") {
        return;
    }
    // The window is brought forward before the state check, so it comes forward even without a
    // `ShellState`.
    auto window = host::bring_main_window_forward(app);
    auto state = app.try_state<host::ShellState>();
    if (!window || !state) {
        return;
    }
    std::optional<host::EngineStatus> status;
    {
        auto guard = state->engine_status.lock();
        if (!guard.poisoned()) {
            status = *guard;
        }
    }
    ScannerPage page = status ? scanner_page(*status, state->scanner_origin)
                              : ScannerPage{ScannerPage::Kind::LocalPage, "engine-lost.html"};
    if (page.kind == ScannerPage::Kind::Url) {
        host::navigate_window(*window, page.text);
    } else {
        host::show_local_page(*window, page.text);
    }
}

void handle_tray_menu(std::uint16_t engine_port, shell::AppHandle& app,
                      const shell::MenuEvent& event) {
    if (event.id == "open") {
        (void)host::bring_main_window_forward(app);
    } else if (event.id == "quit") {
        app.exit(0);
    } else if (event.id == "pause") {
        // This blocks the main thread until the exchange ends, up to the exchange limit of 3000
        // ms.
        post_engine_control(engine_port, "/control/pause");
    } else if (event.id == "resume") {
        post_engine_control(engine_port, "/control/resume");
    }
}

}  // namespace kelvo::engine
