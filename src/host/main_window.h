// Window "main", the host's only window: built by setup from its configured settings, with the
// host's title, user agent, bridge script and navigation hooks, and with the page-load failure
// hook installed through its native web view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/semver.h"
#include "host/run_state.h"
#include "host/window_helpers.h"
#include "shell/app.h"
#include "shell/window.h"

namespace kelvo::host {

// The product's name in Arabic; it replaces whatever title the configuration carries.
inline constexpr std::string_view kMainWindowTitle = "كلفو";
// The user agent the main web view presents, before the identifier and version.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0.0.0 Safari/537.36 Edg/140.0.0.0";
// Stands for the error in "load results off error={}" when the shell does not take the request
// to reach the native web view: the operation's name, never the error's own text.
inline constexpr std::string_view kNativeWebviewAccess = "with_native_webview";

// The main web view's user agent: the browser text, a blank, `identifier`, "/" and `version`.
std::string main_user_agent(std::string_view identifier, const config::SemanticVersion& version);

struct MainWindow {
    shell::Window window;
    LoadFlags flags;
};

// Builds window "main" from the first configured window labelled exactly "main" (fails with "the
// main window is not configured" when there is none, before anything is made): creates the five
// load flags, sets the title, the user agent, the bridge script for the app origin and the
// engine origin (when there is one) as a main-frame initialization script and the navigation and
// new-window hooks, builds it, and has the shell run `install_load_watch` with its native web
// view. The shell's errors in making or building the window are setup's errors; a refused native
// web-view request only writes "load results off error=with_native_webview" and leaves the load
// watch off. Main thread (setup).
Result<MainWindow> build_main_window(const shell::AppHandle& app, std::string_view app_origin,
                                     std::optional<std::string_view> scanner_origin);

}  // namespace kelvo::host
