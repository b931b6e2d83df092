// The contract between the shell's core and a backend (headless, GTK, ...).
//
// The core keeps every decision and all bookkeeping: labels, hooks, handlers, menus as data,
// managed state, the IPC layer and the run events. A backend runs the event loop on the main
// thread and turns the core's requests into native windows, web views, menus and tray icons; it
// reports what the user and the pages do through the sinks below. Backend objects are used on the
// main thread only, except `Backend::post`, `Backend::post_after` and `Backend::close`.
//
// Public shell headers carry no operating-system type; a backend keeps its own behind these
// interfaces.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/constants.h"
#include "config/shell_config.h"
#include "shell/geometry.h"
#include "shell/icon.h"
#include "shell/ipc.h"
#include "shell/local_pages/local_page_server.h"
#include "shell/menu.h"
#include "shell/native_webview.h"
#include "shell/window.h"
#include "url/url.h"

namespace kelvo::shell {

class WindowEvent;

using Task = std::function<void()>;

// What the core asks of a new window: its settings (sizes in logical pixels) with the title
// always set, the default window icon, the page to load first and the page scripts.
struct WindowSpec {
    config::MainWindowSettings settings;
    std::optional<Icon> icon;
    url::Url initial_url;
    // In order: the facilities' scripts, then the window's own.
    std::vector<InitScript> scripts;
    // The application's identifier, which names the folders a backend keeps for it.
    std::string identifier;
};

// A command call as a page made it.
struct IpcRequest {
    std::string command;
    nlohmann::json args;
    // The calling page's URL as the engine reports it.
    std::string page_url;
};

// What a native window reports to the core (main thread).
class WindowSink {
public:
    virtual ~WindowSink() = default;
    // The user asked to close the window (title-bar button, system close command). The core asks
    // the handlers and, unless one refuses, destroys the window through `NativeWindow::destroy`.
    virtual void close_requested() = 0;
    // Focus, size and position changes.
    virtual void window_event(const WindowEvent& event) = 0;
    // Before the web view leaves its page for `url` (any top-level navigation, the first one
    // included): false cancels the navigation.
    virtual bool navigation_starting(const url::Url& url) = 0;
    // A page asks for a new window (a link with a new-window target, a script).
    virtual NewWindowResponse new_window_requested(const url::Url& url,
                                                   const NewWindowFeatures& features) = 0;
    // A page called `invoke`. `reply` settles the page's promise; the core calls it on the main
    // thread, exactly once.
    virtual void ipc(IpcRequest request, std::function<void(IpcReply)> reply) = 0;
};

// A native window with its web view (main thread only).
class NativeWindow {
public:
    virtual ~NativeWindow() = default;

    virtual Result<std::string> title() = 0;
    virtual Result<void> set_title(const std::string& title) = 0;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> focus() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> maximize() = 0;
    virtual Result<void> unmaximize() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<void> set_inner_size(PhysicalSize size) = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
    // The whole window, frame and menu bar included.
    virtual Result<PhysicalSize> outer_size() = 0;
    // The work areas of the display's monitors, in the coordinates of `outer_position`.
    virtual Result<std::vector<WorkArea>> work_areas() = 0;
    // The web view's current URL as the engine reports it.
    virtual Result<std::string> url() = 0;
    // Starts a navigation to `url`; the navigation hook and the load follow later.
    virtual Result<void> navigate(const url::Url& url) = 0;
    // Runs `routine` now with the web view's native objects; fails when they cannot be handed
    // out.
    virtual Result<void> with_native_webview(
        const std::function<void(NativeWebview&)>& routine) = 0;
    // Shows `menu` as the window's menu bar, or removes the menu bar.
    virtual Result<void> set_menu(const std::optional<Menu>& menu) = 0;
    // Closes the window for good, without asking anyone. No sink call follows.
    virtual void destroy() = 0;
};

// A native tray icon (main thread only). The backend reads the tray's current state from the
// handle it was created with whenever `update` is called.
class NativeTray {
public:
    virtual ~NativeTray() = default;
    virtual Result<void> update() = 0;
};

// What the backend reports that is not tied to one window (main thread).
class AppSink {
public:
    virtual ~AppSink() = default;
    // The user picked the menu item with this id, in a window's menu bar or in a tray menu.
    virtual void menu_activated(const std::string& id) = 0;
    // The system ends the user's session (logoff, shutdown, an installer closing the program)
    // and may end the process as soon as this returns: the application exits with code 0, and its
    // exit handling (the exit event) has run by the time this returns; windows are closed once the
    // loop has unwound. Main thread, from inside the event loop, also from a nested wait.
    virtual void session_ending() = 0;
    // Whether the shell answers `url` itself from the local page table (see local_page.h).
    virtual bool is_local_page(const url::Url& url) const = 0;
    // Answers one request for a local page; `path` is the request URL's text after the origin
    // (path, query, fragment). Any thread.
    virtual LocalPageResponse serve_local_page(std::string_view path) const = 0;
};

class TrayIcon;

class Backend {
public:
    virtual ~Backend() = default;

    // Called once by the core before anything else; the sink outlives every later call.
    virtual void attach(AppSink& sink) = 0;

    // Queues `task` for the main thread; any thread. False, and `task` dropped, when the loop is
    // closed. A queued task is either run or destroyed unrun (at the latest when the loop
    // closes), so that what it holds learns from its destruction that it will never run.
    virtual bool post(Task task) = 0;
    // Queues `task`, which asks the application to end, for the main thread; any thread. In
    // order with `post`, and also run from a nested wait that holds the loop's work back (a window
    // waiting for its web view), which the exit then ends: a user who quits is not kept waiting.
    virtual bool post_exit(Task task) { return post(std::move(task)); }
    // Queues `task` to run on the main thread once `delay` has passed; any thread.
    virtual bool post_after(std::chrono::milliseconds delay, Task task) = 0;
    // Runs the event loop on the calling thread, which becomes the main thread: first `started`,
    // before any queued task, then the tasks and native events until `quit`. `on_signal` is
    // called on the main thread when the process is asked to terminate (SIGINT, SIGTERM, ...).
    // Before returning it closes the loop: later posts fail and queued tasks are dropped without
    // running.
    virtual void run(const std::function<void()>& started,
                     const std::function<void()>& on_terminate) = 0;
    // Makes `run` return after the task now running; main thread.
    virtual void quit() = 0;
    // Closes the loop without running it (an application that is dropped unrun); any thread.
    virtual void close() = 0;

    // The origin under which this backend's web views get the local pages, serialized (see
    // local_page.h): the configured http origin, unless the engine cannot answer requests of an
    // http origin itself. The application reports it as `AppHandle::local_page_origin`.
    virtual std::string served_local_page_origin() const {
        return std::string(config::local_page_origin);
    }

    virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                                WindowSink& sink) = 0;
    virtual Result<std::unique_ptr<NativeTray>> create_tray(const TrayIcon& tray) = 0;
    // A menu item's text or enabled state changed; native menus showing it follow.
    virtual void menu_item_changed(const MenuItem& item) = 0;
};

}  // namespace kelvo::shell
