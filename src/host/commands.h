// The host's two commands, called by pages of the web app and of the engine through the page
// bridge:
//   shell_info             -> {"appOrigin":...,"buildMode":"release","hostOs":...,
//                              "scannerOrigin":... or null,"updater":"off","version":"0.1.0"}
//   handoff_open {path}    -> null, after the main window came forward and started loading the
//                             app page `path`
// The shell admits a call only where the capability "shell-bridge" grants it. The handler then
// checks the calling page itself: its current URL must be on the app origin or the engine origin.
// From that check on, every failure answers the one error "refused", so a page never learns why;
// a missing `ShellState` or a `path` that is not text keeps the shell's own error, which comes
// first. Nothing is logged.
#pragma once

#include <nlohmann/json.hpp>
#include "host/run_state.h"
#include "shell/ipc.h"

namespace kelvo::host {

// The error every refused call answers.
inline constexpr std::string_view kRefused = "refused";

// The application's command handler: answers "shell_info" and "handoff_open" (names compared byte
// for byte) and returns true; returns false, without answering, for every other name.
bool dispatch_command(shell::Invoke& invoke);

// The `shell_info` answer. Its members are keyed in ascending byte order, so its compact text is
// the order above.
nlohmann::json shell_info_value(const ShellState& state);

}  // namespace kelvo::host
