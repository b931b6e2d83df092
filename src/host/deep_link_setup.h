// The end of setup's work on deep links: the link the program was started with, the handler of
// links that arrive later, and the registration of the deep-link scheme.
#pragma once

#include "shell/app.h"

namespace kelvo::host {

// Parks the first link the program was started with, mapped with `deep_link_target` against the
// app origin, in `ShellState::pending_target`, replacing what was there; the navigation watcher
// opens it once the web app is reached. Further links are ignored. Nothing is parked when there is
// no deep-link facility, no launch link, no `ShellState`, the first link maps to nothing, or the
// lock is poisoned. Never brings the window forward or shows a page.
void take_launch_deep_link(const shell::AppHandle& app);

// Makes `policy::on_deep_link_urls`, holding its own copy of `app`, the deep-link facility's
// handler of links that arrive later. Without the facility there is nothing to install.
void install_deep_link_handler(const shell::AppHandle& app);

// Registers every configured deep-link scheme for the current user. A failure is dropped: setup
// goes on and nothing is logged.
void register_deep_link_schemes(const shell::AppHandle& app);

}  // namespace kelvo::host
