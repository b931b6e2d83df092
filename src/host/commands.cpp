/*
 * Implements the two host commands behind dispatch_command. Each handler fetches the ShellState
 * and any argument, passing the shell's errors through, and then runs caller_allowed; from that
 * point every failure answers "refused". handoff_open resolves the path against the app origin and
 * parses it. It then brings the main window forward and navigates it there.
 */
#include "host/commands.h"

#include "config/constants.h"
#include "host/host_os.h"
#include "host/window_helpers.h"
#include "policy/url_policy.h"
#include "shell/app.h"
#include "shell/window.h"
#include "url/url.h"

namespace kelvo::host {

namespace {

void refuse(const shell::Invoke& invoke) {
    invoke.reject(std::string(kRefused));
}

// The caller check: the calling web view's current URL is on the app origin or the engine origin.
bool caller_allowed(const shell::Invoke& invoke, const ShellState& state) {
    // A web view with no current URL fails the check.
    auto current = invoke.window().url();
    if (!current) {
        return false;
    }
    // The engine origin is passed only when one is configured; otherwise only the app origin is
    // matched.
    std::optional<std::string_view> scanner;
    if (state.scanner_origin) {
        scanner = *state.scanner_origin;
    }
    return policy::matches_allowed_origins(current->href(), state.app_origin, scanner);
}

void shell_info(const shell::Invoke& invoke) {
    auto state = invoke.state<ShellState>("shell");
    if (!state) {
        invoke.reject(state.error());
        return;
    }
    if (!caller_allowed(invoke, *state.value())) {
        refuse(invoke);
        return;
    }
    invoke.resolve(shell_info_value(*state.value()));
}

void handoff_open(const shell::Invoke& invoke) {
    auto state = invoke.state<ShellState>("shell");
    if (!state) {
        invoke.reject(state.error());
        return;
    }
    auto path = invoke.string_arg("path");
    if (!path) {
        invoke.reject(path.error());
        return;
    }
    const ShellState& shell = *state.value();
    if (!caller_allowed(invoke, shell)) {
        refuse(invoke);
        return;
    }
    // The target is always on the app origin, also when an engine page asks.
    auto resolved = policy::resolve_app_path(shell.app_origin, path.value());
    if (!resolved) {
        refuse(invoke);
        return;
    }
    // The resolved text is parsed again because navigate takes a Url; a parse failure is refused
    // like the other failures.
    auto target = url::Url::parse(*resolved);
    if (!target) {
        refuse(invoke);
        return;
    }
    // The window comes forward before navigation, so a failed navigate leaves it forward but still
    // answers "refused".
    auto window = bring_main_window_forward(invoke.app());
    if (!window) {
        refuse(invoke);
        return;
    }
    if (!window->navigate(*target)) {
        refuse(invoke);
        return;
    }
    // Null is answered only after navigate reported success.
    invoke.resolve(nullptr);
}

}  // namespace

nlohmann::json shell_info_value(const ShellState& state) {
    // nlohmann::json's default object type keeps keys sorted, which produces the key order given
    // for the answer.
    nlohmann::json info = nlohmann::json::object();
    info["appOrigin"] = state.app_origin;
    info["buildMode"] = "release";
    info["hostOs"] = std::string(host_os);
    // Without an engine origin the key stays present with a null value rather than being omitted.
    info["scannerOrigin"] =
        state.scanner_origin ? nlohmann::json(*state.scanner_origin) : nlohmann::json(nullptr);
    info["updater"] = "off";
    info["version"] = std::string(config::version_text);
    return info;
}

bool dispatch_command(shell::Invoke& invoke) {
    // Names are compared exactly; any other name returns false and leaves the invoke unanswered
    // for the caller to handle.
    if (invoke.command() == "shell_info") {
        shell_info(invoke);
        return true;
    }
    if (invoke.command() == "handoff_open") {
        handoff_open(invoke);
        return true;
    }
    return false;
}

}  // namespace kelvo::host
