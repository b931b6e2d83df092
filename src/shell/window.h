// Windows, each with one web view, and the events they raise.
//
// A `Window` is a cheap handle that may be used from any thread: on the main thread each
// operation acts at once; from another thread it is carried to the main thread and the caller
// waits for its result. Operations on a window that has been closed fail.
//
// Web views: a window's web view first loads the settings' `initial_page`, an absolute URL or a
// path joined onto the root of the local-page origin. The shell answers every request under that
// origin itself, from the context's local page table, with the content-security policy on each
// HTML page. Every top-level navigation, the first one included, asks the window's navigation
// hook before it starts; every request for a new window asks its new-window hook. The end of
// each navigation, success or failure, is reported through the native web view
// (`with_native_webview`, `NativeCoreWebview::add_navigation_completed`).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "config/shell_config.h"
#include "shell/geometry.h"
#include "shell/native_webview.h"
#include "url/url.h"

namespace kelvo::shell {

class AppHandle;

namespace detail {
class AppCore;
struct WindowCore;
}  // namespace detail

class WindowEvent {
public:
    enum class Kind {
        // The user or `Window::close` asked to close the window; a handler may refuse.
        CloseRequested,
        // The window is gone; its handles fail from now on.
        Destroyed,
        Focused,
        Resized,
        Moved,
        // A process behind the window's web view ended or stopped answering; what the backend did
        // about it (`web_process_kind`, `web_process_action`, `web_process_details`).
        WebProcessFailed,
    };

    static WindowEvent close_requested() { return WindowEvent(Kind::CloseRequested); }
    static WindowEvent destroyed() { return WindowEvent(Kind::Destroyed); }
    static WindowEvent focused(bool focused);
    static WindowEvent resized(PhysicalSize size);
    static WindowEvent moved(PhysicalPosition position);
    // Details are named values that describe the failure further (`reason`, `exit-code`,
    // `process`, `error`, ...), in the order they are given.
    using Details = std::vector<std::pair<std::string, std::string>>;
    static WindowEvent web_process_failed(std::string kind, std::string action,
                                          Details details = {});

    Kind kind() const { return m_kind; }
    // Focused: whether the window gained (true) or lost the focus.
    bool has_focus() const { return m_focused; }
    // Resized: the new inner size.
    PhysicalSize size() const { return m_size; }
    // Moved: the new outer position.
    PhysicalPosition position() const { return m_position; }
    // WebProcessFailed: what failed, in the backend's words ("web-process-crashed",
    // "browser-process-exited", "render-process-unresponsive", "gpu-process-exited", ...), and
    // what the backend did about it: "reload" (the page it showed loads again), "recreate" (a new
    // web view loads it), "recreate-failed" (a new web view could not be made; the `error`
    // detail says why, and the backend tries again later), "wait" (not answering, not for long
    // enough to reload), "reloads-stopped" (reloaded too often: the page stays as the engine
    // shows it), "none" (nothing to do: the process did not hold the page, or reloads stopped
    // before).
    const std::string& web_process_kind() const { return m_text_kind; }
    const std::string& web_process_action() const { return m_text_action; }
    const Details& web_process_details() const { return m_details; }

    // CloseRequested: keeps the window open. Ignored for other kinds.
    void prevent_close() const;
    bool close_prevented() const { return m_close_prevented; }

private:
    explicit WindowEvent(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    bool m_focused = false;
    PhysicalSize m_size;
    PhysicalPosition m_position;
    std::string m_text_kind;
    std::string m_text_action;
    Details m_details;
    mutable bool m_close_prevented = false;
};

// A script the web view runs in each new document before the document's own scripts.
struct InitScript {
    enum class Frames {
        // Top-level documents only, never frames inside a document.
        MainFrameOnly,
        AllFrames,
    };
    std::string text;
    Frames frames = Frames::MainFrameOnly;
};

// What a page asked for when it requested a new window.
struct NewWindowFeatures {
    std::optional<PhysicalSize> size;
    std::optional<PhysicalPosition> position;
};

class Window {
public:
    const std::string& label() const;
    AppHandle app() const;

    Result<std::string> title() const;
    Result<void> set_title(std::string title) const;

    Result<void> show() const;
    Result<void> hide() const;
    Result<void> focus() const;
    Result<void> minimize() const;
    Result<void> unminimize() const;
    Result<void> maximize() const;
    Result<void> unmaximize() const;
    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;
    Result<bool> is_focused() const;
    Result<bool> is_decorated() const;
    Result<bool> is_fullscreen() const;
    Result<double> scale_factor() const;

    // The web view's area, in physical pixels.
    Result<PhysicalSize> inner_size() const;
    Result<void> set_inner_size(PhysicalSize size) const;
    // The window's top-left corner, frame included, in physical pixels.
    Result<PhysicalPosition> outer_position() const;
    Result<void> set_outer_position(PhysicalPosition position) const;

    // The web view's current URL, parsed. Fails when the web view cannot tell it or it does not
    // parse.
    Result<url::Url> url() const;
    // Starts a navigation of the web view to `url`. The navigation hook decides on the main thread
    // afterwards; how the load ends is reported through the native web view.
    Result<void> navigate(const url::Url& url) const;
    // Runs `routine` on the main thread with the window's native web view: at once on the main
    // thread, else carried there while the caller waits. Fails when the web view cannot hand out
    // its native objects; `routine` then does not run.
    Result<void> with_native_webview(std::function<void(NativeWebview&)> routine) const;

    // Asks to close the window: the window-event handlers see `CloseRequested` and may refuse.
    Result<void> close() const;
    // Closes the window without asking the handlers.
    Result<void> destroy() const;

    friend bool operator==(const Window& a, const Window& b) { return a.m_window == b.m_window; }

private:
    friend class detail::AppCore;
    Window(std::shared_ptr<detail::AppCore> core, std::shared_ptr<detail::WindowCore> window)
        : m_core(std::move(core)), m_window(std::move(window)) {}

    std::shared_ptr<detail::AppCore> m_core;
    std::shared_ptr<detail::WindowCore> m_window;
};

using WindowEventHandler = std::function<void(Window& window, const WindowEvent& event)>;

// The new-window hook's answer.
class NewWindowResponse {
public:
    enum class Kind {
        // The web view opens a window of its own for the page.
        Allow,
        // The page opens in `window`, which the application made for it.
        Create,
        // Nothing opens.
        Deny,
    };
    static NewWindowResponse allow() { return NewWindowResponse(Kind::Allow, std::nullopt); }
    static NewWindowResponse create(Window window) {
        return NewWindowResponse(Kind::Create, std::move(window));
    }
    static NewWindowResponse deny() { return NewWindowResponse(Kind::Deny, std::nullopt); }

    Kind kind() const { return m_kind; }
    const std::optional<Window>& window() const { return m_window; }

private:
    NewWindowResponse(Kind kind, std::optional<Window> window)
        : m_kind(kind), m_window(std::move(window)) {}
    Kind m_kind;
    std::optional<Window> m_window;
};

// Asked on the main thread before every top-level navigation: true lets it go ahead.
using NavigationHook = std::function<bool(const url::Url& url)>;
// Asked on the main thread when a page requests a new window.
using NewWindowHook =
    std::function<NewWindowResponse(const url::Url& url, const NewWindowFeatures& features)>;

class WindowBuilder {
public:
    // A builder from one configured window's settings (size, position rules, initial page and
    // the rest). Fails when the label is not usable.
    static Result<WindowBuilder> from_config(const AppHandle& app,
                                             const config::MainWindowSettings& settings);

    WindowBuilder& title(std::string title);
    WindowBuilder& user_agent(std::string user_agent);
    // Adds a script that runs in every top-level document of the web view, before the
    // document's own scripts, and never in frames.
    WindowBuilder& initialization_script_for_main_only(std::string script);
    // Adds a script that runs in every document, frames included.
    WindowBuilder& initialization_script(std::string script);
    // Without a hook every navigation goes ahead.
    WindowBuilder& on_navigation(NavigationHook hook);
    // Without a hook the web view opens its own windows.
    WindowBuilder& on_new_window(NewWindowHook hook);

    // Creates the native window and its web view, which starts loading the initial page. Fails
    // when a window with this label exists or the platform cannot create the window.
    Result<Window> build();

private:
    WindowBuilder(std::shared_ptr<detail::AppCore> core, config::MainWindowSettings settings)
        : m_core(std::move(core)), m_settings(std::move(settings)) {}

    std::shared_ptr<detail::AppCore> m_core;
    config::MainWindowSettings m_settings;
    std::vector<InitScript> m_scripts;
    NavigationHook m_navigation_hook;
    NewWindowHook m_new_window_hook;
};

}  // namespace kelvo::shell
