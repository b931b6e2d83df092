// Facilities: parts of the shell that an application adds when it assembles the shell (single
// instance, deep links, opener, window state, ...). Each sees the application at fixed points:
//
// - `on_build`, in the order the facilities were added, while `AppBuilder::build` runs (before the
//   event loop exists). An error fails the build with that text. A facility may end the process
//   here (`end_process`), as a second instance does after handing over its arguments.
// - `on_window_created`, on the main thread, right after a window and its web view exist.
// - `on_window_event` and `on_run_event`, on the main thread, before the application's own
//   handlers, in the order the facilities were added.
// - `on_exit_begins`, on the main thread, once an exit request has gone through (no handler of
//   `ExitRequested` kept the application running), before the event loop stops running queued
//   work; `Exit` follows once the loop has ended.
// - `on_command`, on the main thread, for a page's call of "<name>.<command>" that the
//   permission check let through.
// - `page_scripts`, when a window is created: scripts for every document of its web view, run
//   before the window's own scripts.
//
// Facilities are found again by type through `AppHandle::facility<T>()`.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/ipc.h"
#include "shell/window.h"

namespace kelvo::shell {

class AppHandle;
class RunEvent;

class Facility {
public:
    virtual ~Facility() = default;

    // The facility's name, unique among the facilities of an application.
    virtual std::string_view name() const = 0;

    virtual Result<void> on_build(AppHandle& app) {
        (void)app;
        return {};
    }
    virtual void on_window_created(Window& window) { (void)window; }
    virtual void on_window_event(Window& window, const WindowEvent& event) {
        (void)window;
        (void)event;
    }
    virtual void on_run_event(AppHandle& app, const RunEvent& event) {
        (void)app;
        (void)event;
    }
    virtual void on_exit_begins(AppHandle& app) { (void)app; }
    // True when the facility took the call and answers it.
    virtual bool on_command(Invoke& invoke) {
        (void)invoke;
        return false;
    }
    virtual std::vector<InitScript> page_scripts() const { return {}; }
};

}  // namespace kelvo::shell
