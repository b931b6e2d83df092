// A window of the Win32 backend.
//
// Windows: sizes in physical pixels, the process per-monitor DPI aware (version 2, else version 1,
// else system aware); a window is created at the scale of the monitor it opens on and follows
// later DPI changes. The menu bar is the window's own (`SetMenu`) and takes its height from the
// client area. Closing through the title bar asks the shell.
//
// Web views: WebView2Loader.dll is loaded at run time from the executable's folder; the
// environment keeps its data in the local application-data folder under the application's
// identifier. Creating a window waits for the engine's environment and controller; when the
// loader, the runtime or the engine fails (or never answers), the window is not created, and with
// `error_dialogs` the failure is shown in a task dialog first.
// A web view whose browser process exits is made anew (new environment and controller, the same
// settings, scripts and handlers, the NavigationCompleted handlers given through the native web
// view, the zoom factor, the focus) on the page it showed; when that fails it is tried again after
// growing delays (`recreate_delays`), and after the last the error is shown in a task dialog while
// the loop goes on. A page whose render process exits reloads, one whose render process has not
// answered for a while reloads, both within the bounds of `ReloadRule`; a page refused a reload
// reloads once the bound allows it. Every process failure is reported to the window's sink. That
// happens from the loop, after WebView2's handler has returned, in the order the runtime raised
// them: nothing that runs a nested loop may run inside one. A browser that ends while its web view
// is made (first or anew) ends that attempt at once. The environment of a browser that ended is
// kept until the runtime says that its processes are all gone (the environment says it), and
// then let go with its handler. While the web view is made a close of the window waits until
// the waits are over, and a window closed or destroyed by a handler that a wait ran is left
// alone. A web view renders only while its window can be seen. When the loop ends, every web
// view is closed and every WebView2 object of the window released before COM is uninitialised.
//
// A browser that ends again and again is not started back to back: at most `recreate_limits`
// re-creations a minute; beyond that the next waits until the oldest leaves the minute, which is
// reported once ("recreate-delayed") as the wait starts.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.h"
#include "shell/recreate_rule.h"
#include "shell/reload_rule.h"
#include "shell/win32/webview2.h"
#include "shell/win32/win32_menu.h"

namespace kelvo::shell::win32 {

class Win32Backend;

// What the error dialog of a window without its web view says first.
inline constexpr const char* kNoWebviewInstruction = "The window cannot be opened";

class Win32Window final : public NativeWindow {
public:
    Win32Window(Win32Backend& backend, const WindowSpec& spec, WindowSink& sink);

    ~Win32Window() override;

    HWND hwnd() const { return m_hwnd; }
    const std::string& label() const { return m_label; }

    Result<void> create(const WindowSpec& spec);

    // The window has been stored by its creator: show it as configured and load the first page.
    void start();

    // --- NativeWindow.
    Result<std::string> title() override;
    Result<void> set_title(const std::string& title) override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> focus() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<void> maximize() override;
    Result<void> unmaximize() override;
    Result<bool> is_visible() override { return IsWindowVisible(m_hwnd) != FALSE; }
    Result<bool> is_minimized() override { return IsIconic(m_hwnd) != FALSE; }
    Result<bool> is_maximized() override { return IsZoomed(m_hwnd) != FALSE; }
    Result<bool> is_focused() override { return m_focused; }
    Result<bool> is_decorated() override { return m_decorated; }
    Result<bool> is_fullscreen() override { return m_fullscreen; }
    Result<double> scale_factor() override;
    Result<PhysicalSize> inner_size() override;
    Result<void> set_inner_size(PhysicalSize size) override;
    Result<PhysicalPosition> outer_position() override;
    Result<void> set_outer_position(PhysicalPosition position) override;
    Result<PhysicalSize> outer_size() override;
    Result<std::vector<WorkArea>> work_areas() override;
    Result<std::string> url() override;
    Result<void> navigate(const url::Url& target) override;
    Result<void> with_native_webview(const std::function<void(NativeWebview&)>& routine) override;
    Result<void> set_menu(const std::optional<Menu>& menu) override;
    void destroy() override;

    // Closes the web view and lets go of every WebView2 object of the window, the environments
    // of ended browsers kept for their BrowserProcessExited included; the native window stays.
    // Needs the thread's COM apartment.
    void release_webview();

    // A process behind the web view `failed` ended or hangs (from the loop, after the web view's
    // handler has returned).
    void process_failed(const ProcessFailedReport& report, const ComPtr<ICoreWebView2>& failed);
    // The processes of the window's browser number `browser` (see `m_browser`) are all gone.
    void browser_exited(std::uint64_t browser);

    void menu_item_changed(const MenuItem& item);

    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

private:
    static constexpr const char* kNoWebview = "the window has no web view";
    static constexpr const char* kGone = "the window was destroyed while its web view was made";
    static constexpr const char* kBrowserEnded =
        "the browser process ended while the web view was made";

    // An environment and its BrowserProcessExited handler's registration.
    struct Environment {
        std::uint64_t browser = 0;
        ComPtr<ICoreWebView2Environment> environment;
        std::optional<EventRegistrationToken> exited;
    };
    // Removes the handler and lets go of the environment.
    static void let_go(Environment& environment);

    Result<void> register_class(const std::wstring& name);

    // An inner size within the configured limits, at `dpi`.
    SIZE clamp(SIZE inner, UINT dpi) const;

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

    Result<void> create_webview(const WindowSpec& spec);
    Result<void> configure_webview(const WindowSpec& spec);
    // Closes the web view and lets go of its objects; the environments of ended browsers stay.
    void close_webview();
    // The browser of the web view ended: the web view goes, and its environment stays until the
    // browser's processes are all gone.
    void browser_ended();
    // An attempt to make the web view anew after its browser process ended.
    void recreate();
    // The next attempt, after `delay` (void once another has started).
    void schedule_recreate(std::chrono::milliseconds delay);
    // One reload of a page whose reload was refused, for the moment the bound allows it.
    void schedule_reload();
    // Tasks for this window, from the loop: dropped when the window is gone by then.
    void post_for_window(std::chrono::milliseconds delay, std::function<void(Win32Window&)> task);

    void sync_webview_visibility();

    Win32Backend& m_backend;
    WindowSink& m_sink;
    const std::string m_label;
    const config::MainWindowSettings m_settings;
    const url::Url m_first_page;
    // What a web view made anew needs: the window's settings and scripts.
    const WindowSpec m_spec;
    // The page the web view shows (its last source), loaded again in a web view made anew.
    url::Url m_shown;
    // The NavigationCompleted handlers given through the native web view.
    const std::shared_ptr<CompletedHandlers> m_completed = std::make_shared<CompletedHandlers>();
    // When the page reloads after its render process failed; whether a refused page's reload is
    // scheduled, and what it recovers from.
    ReloadRule m_reloads;
    bool m_reload_scheduled = false;
    std::string m_refused_kind;
    // When a web view is made anew after its browser ended.
    RecreateRule m_recreate_rule;
    // The zoom factor the page shown is at (the user's Ctrl and wheel; a navigation goes back to
    // the web view's default), for one made anew, which gets it once the page starts loading
    // again (unless that load ends first); set through the property, it is the default of later
    // pages too, until the next page starts loading.
    std::optional<double> m_zoom;
    std::optional<double> m_zoom_to_restore;
    bool m_zoom_default_changed = false;
    // Making the web view anew after its browser process ended: the attempts that failed so far,
    // whether another is scheduled (any earlier schedule is void once `m_recreations` moved on),
    // what the exit said (for the first attempt's report), the browser that ended, until its
    // processes are all gone, and the latest whose processes are all gone. Browsers go by the
    // number of their environment among those the window made (`m_browser` the current one's);
    // the environments of ended browsers are kept (`m_ended`) until their processes are gone,
    // and nothing of WebView2 is held past `release_webview`.
    std::size_t m_failed_recreations = 0;
    bool m_recreate_scheduled = false;
    std::uint64_t m_recreations = 0;
    WindowEvent::Details m_exit_details;
    std::uint64_t m_browser = 0;
    std::optional<std::uint64_t> m_exited_browser;
    std::uint64_t m_gone_browser = 0;
    std::vector<Environment> m_ended;
    // Whether the browser of the web view being made has ended (the creation's handlers say it,
    // and end its waits).
    std::shared_ptr<bool> m_made_browser_ended = std::make_shared<bool>(false);
    // Goes with the window: a routine that let the loop run checks that it is still there.
    const std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::optional<bool> m_webview_visible;
    HWND m_hwnd = nullptr;
    HICON m_icon = nullptr;
    bool m_ready = false;
    // The web view is being made (with the window, or anew), and whether the user closed the
    // window meanwhile.
    bool m_making_webview = false;
    bool m_close_asked = false;
    bool m_focused = false;
    bool m_decorated = true;
    bool m_fullscreen = false;
    bool m_closable = true;
    MenuCommands m_commands;
    Environment m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_webview;
};

}  // namespace kelvo::shell::win32
