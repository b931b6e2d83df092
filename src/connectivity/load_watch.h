// The page-load failure hook of the main window: every failed top-level navigation writes one
// host-log line, and a failed navigation while the window is on the app origin is classed as a
// network failure or another failure and folded into `LoadOutcome`, which the navigation watcher
// takes on its next tick.
//
// `install_load_watch` registers the handler through the window's native web view, on the main
// thread; once it is registered, `LoadResultsOn` tells the watcher that load results arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "host/run_state.h"
#include "shell/native_webview.h"

namespace kelvo::connectivity {

// The name of a web error status as the host log writes it: the 19 statuses 0 to 18 by name,
// "Unnamed" for any other value, negative ones included.
std::string_view web_error_status_name(std::int32_t status);

// The class of a failed navigation: none when the window was not on the app origin
// (`on_app_origin` false) or the navigation was cancelled; else `NetworkFailure` for the statuses
// that mean the app could not be reached, `OtherFailure` for the rest.
std::optional<host::LoadOutcome::Value> classify_load_failure(std::int32_t status,
                                                              bool on_app_origin);

// Merges `failure` into `outcome` by compare-and-swap: a stored `NetworkFailure` stays, anything
// else becomes `NetworkFailure` when `failure` is one, else `OtherFailure`. Safe against the
// navigation watcher swapping the value out on another thread at the same moment.
void fold_load_outcome(host::LoadOutcome& outcome, host::LoadOutcome::Value failure);

// "nav failed status={status} {name} toward={app|other}".
std::string nav_failed_line(std::int32_t status, bool on_app_origin);

// The text of an engine failure for the host log: its message (trailing white space removed), a
// blank and its code in parentheses as "0x" and eight upper-case hexadecimal digits; the code
// alone in that form when there is no message. Sanitised for one log line.
std::string native_error_text(const shell::NativeError& error);

// The navigation-completed handler. Without arguments it does nothing; a field that cannot be
// read is handed back to the engine as the failure; a success leaves no trace. A failure writes
// its log line and, when classed, is folded into `outcome`.
Result<void, shell::NativeError> handle_navigation_completed(
    const shell::NavigationCompletedArgs* args, const host::OnAppOrigin& on_app_origin,
    host::LoadOutcome& outcome);

// Registers `handle_navigation_completed` with the controller's web view for the rest of its
// life, then sets `results_on`. When the web view cannot be had or the registration fails, it
// writes "load results off error={}" with the engine's error text and leaves `results_on` false.
void install_load_watch(shell::NativeWebview& controller,
                        std::shared_ptr<host::OnAppOrigin> on_app_origin,
                        std::shared_ptr<host::LoadOutcome> outcome,
                        std::shared_ptr<host::LoadResultsOn> results_on);

}  // namespace kelvo::connectivity
