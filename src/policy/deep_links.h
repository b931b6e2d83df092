// Deep links (kelvo://open?path=/...) that reach the running host, and the hand-over of a second
// launch.
//
// A link opens its app page at once while the window shows a page that is not a local page; while
// a local page shows (the start page, the offline page, an engine status page) the target is
// parked in `ShellState::pending_target` and the start page is shown, and the navigation watcher
// opens the target once the web app answers. Nothing is logged.
#pragma once

#include <string>
#include <vector>

#include "shell/app.h"

namespace kelvo::policy {

// Handles one delivery of the deep-link facility (the JSON text of an array of URL strings),
// taken whole or not at all: a delivery that is not such an array is dropped without effect. For
// each link, in order: the main window comes forward; the link is mapped with `deep_link_target`
// against the app origin; a target is then opened or parked as described above. A link that maps
// to nothing, or a run without a `ShellState`, leaves it at the window coming forward.
void on_deep_link_urls(const shell::AppHandle& app, const std::string& delivery);

// A second launch's hand-over (main thread): its arguments go to the deep-link facility, which
// delivers a lone link of a configured scheme to `on_deep_link_urls`; then the main window comes
// forward, whatever the arguments were. The working folder is not used.
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& arguments,
                        const std::string& working_folder);

}  // namespace kelvo::policy
