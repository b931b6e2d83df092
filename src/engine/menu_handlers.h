// What happens when the user picks an item of the menu bar or of the tray menu.
//
// The shell hands every menu event, of either menu, to both handlers on the main thread,
// `handle_app_menu` first. Each acts on its own ids only, compared byte for byte:
//   handle_app_menu:  "go-app", "go-scanner"
//   handle_tray_menu: "open", "quit", "pause", "resume"
// Nothing is logged, and failures of the window operations are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/run_state.h"
#include "shell/app.h"
#include "shell/menu.h"

namespace kelvo::engine {

// What "go-scanner" shows for an engine status: a local page by file name, or a URL.
struct ScannerPage {
    enum class Kind : std::uint8_t { LocalPage, Url };
    Kind kind;
    std::string text;

    bool operator==(const ScannerPage&) const = default;
};

// `Ready` with an engine origin: the origin with one "/" appended; `Ready` without one:
// "engine-unavailable.html"; `Starting`: "scanner-starting.html"; `Failed`: "engine-failed.html";
// `Unavailable`: "engine-unavailable.html"; `Lost`: "engine-lost.html".
ScannerPage scanner_page(host::EngineStatus status,
                         const std::optional<std::string>& scanner_origin);

// "go-app": brings the main window forward and shows the start page in it (the navigation watcher
// moves on to the app from there). "go-scanner": brings the main window forward and shows
// `scanner_page` for the engine status ("engine-lost.html" when its lock is poisoned); without a
// `ShellState`, only the window comes forward.
void handle_app_menu(shell::AppHandle& app, const shell::MenuEvent& event);

// "open": brings the main window forward. "quit": asks the application to end with exit code 0.
// "pause", "resume": posts "/control/pause" or "/control/resume" to the engine at `engine_port`,
// synchronously on the calling (main) thread, its outcome ignored.
void handle_tray_menu(std::uint16_t engine_port, shell::AppHandle& app,
                      const shell::MenuEvent& event);

}  // namespace kelvo::engine
