// Small operations that move the main window. Each swallows its own failures: callers (host
// commands, deep links, menu handlers, the engine watchdog, the navigation watcher) act on the
// window without ever seeing an error. Any thread: the window handle carries each operation to the
// main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host/run_state.h"
#include "shell/app.h"
#include "shell/window.h"

namespace kelvo::host {

// The label of the host's one window.
inline constexpr std::string_view kMainWindowLabel = "main";

// Navigates `window` to the local page `page` ("offline.html"): the page name joined onto the
// root of the origin under which the shell serves the local pages.
void show_local_page(const shell::Window& window, std::string_view page);

// Navigates `window` to `url` when it parses as an absolute URL; otherwise does nothing.
void navigate_window(const shell::Window& window, std::string_view url);

// Unminimizes, shows and focuses the window "main", in this order, each step's failure ignored.
// Returns its handle, or none when there is no such window.
std::optional<shell::Window> bring_main_window_forward(const shell::AppHandle& app);

// A copy of the last app URL, or none when there is none or its lock is poisoned.
std::optional<std::string> read_last_app_url(LastAppUrl& last);

}  // namespace kelvo::host
