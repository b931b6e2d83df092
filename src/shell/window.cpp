/*
 * Implements the `Window` handle, the `WindowEvent` factories and `WindowBuilder` on top of the
 * shared app core. Window operations go through `on_native`, which hands a lambda to the core's
 * `call` so that it runs on the main thread, and checks there that the native window still exists.
 * Closing goes through `close_window`, which leaves the work to the core. A `Window` holds only
 * two shared pointers, and two handles compare equal when they share a `WindowCore`.
 * `WindowBuilder` gathers settings, scripts and hooks, then `build` hands them to the core as one
 * request.
 */
#include "shell/window.h"

#include <utility>

#include "shell/app.h"
#include "shell/detail/core.h"

namespace kelvo::shell {

using detail::AppCore;
using detail::kWindowClosed;
using detail::WindowCore;

// Sets only the focus flag; size, position and the text fields keep their defaults.
WindowEvent WindowEvent::focused(bool focused) {
    WindowEvent event(Kind::Focused);
    event.m_focused = focused;
    return event;
}

WindowEvent WindowEvent::resized(PhysicalSize size) {
    WindowEvent event(Kind::Resized);
    event.m_size = size;
    return event;
}

WindowEvent WindowEvent::moved(PhysicalPosition position) {
    WindowEvent event(Kind::Moved);
    event.m_position = position;
    return event;
}

// The strings and details are moved in, so the details keep the order the caller gave.
WindowEvent WindowEvent::web_process_failed(std::string kind, std::string action, Details details) {
    WindowEvent event(Kind::WebProcessFailed);
    event.m_text_kind = std::move(kind);
    event.m_text_action = std::move(action);
    event.m_details = std::move(details);
    return event;
}

// This is const but still works because `m_close_prevented` is mutable, so a handler holding a
// `const WindowEvent&` can refuse a close. For any other kind it does nothing and
// `close_prevented` stays false.
void WindowEvent::prevent_close() const {
    if (m_kind == Kind::CloseRequested) {
        m_close_prevented = true;
    }
}

namespace {

// Runs `op` with the native window on the main thread; fails once the window is gone.
template <typename T, typename Op>
Result<T> on_native(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowCore>& window,
                    Op op) {
    // `window` and `op` are captured by value so the lambda can run later on the main thread. The
    // null check runs there, not on the caller's thread, so a window closed in between fails with
    // `kWindowClosed`.
    return core->call<T>([window, op = std::move(op)]() -> Result<T> {
        if (!window->native) {
            return fail(kWindowClosed);
        }
        return op(*window->native);
    });
}

// Closes the window on the main thread, asking the handlers first when `ask` is set.
Result<void> close_window(const std::shared_ptr<AppCore>& core,
                          const std::shared_ptr<WindowCore>& window, bool ask) {
    // The same closed-window check as in `on_native` runs first. Then `ask` decides whether the
    // core lets the handlers see `CloseRequested` (`close`) or skips them (`destroy`).
    return core->call<void>([core, window, ask]() -> Result<void> {
        if (!window->native) {
            return fail(kWindowClosed);
        }
        core->close_window(window, ask);
        return {};
    });
}

}  // namespace

// Read straight from the `WindowCore` without going to the main thread, so the label is still
// available after the window is closed.
const std::string& Window::label() const {
    return m_window->label;
}

AppHandle Window::app() const {
    return AppHandle(m_core);
}

Result<std::string> Window::title() const {
    return on_native<std::string>(m_core, m_window, [](NativeWindow& w) { return w.title(); });
}

Result<void> Window::set_title(std::string title) const {
    // The title is moved into the closure, so it lives until the lambda runs on the main thread.
    return on_native<void>(m_core, m_window, [title = std::move(title)](NativeWindow& w) {
        return w.set_title(title);
    });
}

Result<void> Window::show() const {
    return on_native<void>(m_core, m_window, [](NativeWindow& w) { return w.show(); });
}

Result<void> Window::hide() const {
    return on_native<void>(m_core, m_window, [](NativeWindow& w) { return w.hide(); });
}

Result<void> Window::focus() const {
    return on_native<void>(m_core, m_window, [](NativeWindow& w) { return w.focus(); });
}

Result<void> Window::minimize() const {
    return on_native<void>(m_core, m_window, [](NativeWindow& w) { return w.minimize(); });
}

Result<void> Window::unminimize() const {
    return on_native<void>(m_core, m_window, [](NativeWindow& w) { return w.unminimize(); });
}

Result<void> Window::maximize() const {
    return on_native<void>(m_core, m_window, [](NativeWindow& w) { return w.maximize(); });
}

Result<void> Window::unmaximize() const {
    return on_native<void>(m_core, m_window, [](NativeWindow& w) { return w.unmaximize(); });
}

Result<bool> Window::is_visible() const {
    return on_native<bool>(m_core, m_window, [](NativeWindow& w) { return w.is_visible(); });
}

Result<bool> Window::is_minimized() const {
    return on_native<bool>(m_core, m_window, [](NativeWindow& w) { return w.is_minimized(); });
}

Result<bool> Window::is_maximized() const {
    return on_native<bool>(m_core, m_window, [](NativeWindow& w) { return w.is_maximized(); });
}

Result<bool> Window::is_focused() const {
    return on_native<bool>(m_core, m_window, [](NativeWindow& w) { return w.is_focused(); });
}

Result<bool> Window::is_decorated() const {
    return on_native<bool>(m_core, m_window, [](NativeWindow& w) { return w.is_decorated(); });
}

Result<bool> Window::is_fullscreen() const {
    return on_native<bool>(m_core, m_window, [](NativeWindow& w) { return w.is_fullscreen(); });
}

Result<double> Window::scale_factor() const {
    return on_native<double>(m_core, m_window, [](NativeWindow& w) { return w.scale_factor(); });
}

Result<PhysicalSize> Window::inner_size() const {
    return on_native<PhysicalSize>(m_core, m_window,
                                   [](NativeWindow& w) { return w.inner_size(); });
}

Result<void> Window::set_inner_size(PhysicalSize size) const {
    return on_native<void>(m_core, m_window,
                           [size](NativeWindow& w) { return w.set_inner_size(size); });
}

Result<PhysicalPosition> Window::outer_position() const {
    return on_native<PhysicalPosition>(m_core, m_window,
                                       [](NativeWindow& w) { return w.outer_position(); });
}

Result<void> Window::set_outer_position(PhysicalPosition position) const {
    return on_native<void>(m_core, m_window,
                           [position](NativeWindow& w) { return w.set_outer_position(position); });
}

Result<url::Url> Window::url() const {
    // Two failures are possible here. An error from the native lookup passes through unchanged.
    // Text that `url::Url::parse` rejects fails with a message ending in that raw text.
    return on_native<url::Url>(m_core, m_window, [](NativeWindow& w) -> Result<url::Url> {
        auto text = w.url();
        if (!text) {
            return fail(text.error());
        }
        auto parsed = url::Url::parse(*text);
        if (!parsed) {
            return fail("the web view's URL does not parse: " + *text);
        }
        return std::move(*parsed);
    });
}

Result<void> Window::navigate(const url::Url& url) const {
    // `url` is captured by copy, so the closure does not depend on the caller's reference while it
    // waits to run.
    return on_native<void>(m_core, m_window, [url](NativeWindow& w) { return w.navigate(url); });
}

Result<void> Window::with_native_webview(std::function<void(NativeWebview&)> routine) const {
    // `routine` is moved into the closure and handed to the native window, which decides whether
    // it runs.
    return on_native<void>(m_core, m_window, [routine = std::move(routine)](NativeWindow& w) {
        return w.with_native_webview(routine);
    });
}

// `true` lets the window-event handlers see `CloseRequested` and possibly refuse.
Result<void> Window::close() const {
    return close_window(m_core, m_window, true);
}

// `false` closes without consulting the handlers.
Result<void> Window::destroy() const {
    return close_window(m_core, m_window, false);
}

// --- WindowBuilder -------------------------------------------------------------------------------

Result<WindowBuilder> WindowBuilder::from_config(const AppHandle& app,
                                                 const config::MainWindowSettings& settings) {
    // The label is checked before any builder exists; on failure the error from `check_label` is
    // returned as it is.
    if (auto usable = detail::check_label(settings.label); !usable) {
        return fail(usable.error());
    }
    return WindowBuilder(app.m_core, settings);
}

WindowBuilder& WindowBuilder::title(std::string title) {
    m_settings.title = std::move(title);
    return *this;
}

WindowBuilder& WindowBuilder::user_agent(std::string user_agent) {
    m_settings.user_agent = std::move(user_agent);
    return *this;
}

WindowBuilder& WindowBuilder::initialization_script_for_main_only(std::string script) {
    // Scripts are appended in the order added, whichever method adds them. Duplicates are kept.
    m_scripts.push_back(InitScript{std::move(script), InitScript::Frames::MainFrameOnly});
    return *this;
}

WindowBuilder& WindowBuilder::initialization_script(std::string script) {
    m_scripts.push_back(InitScript{std::move(script), InitScript::Frames::AllFrames});
    return *this;
}

WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook) {
    // This replaces any earlier hook, so only the last one set takes effect.
    m_navigation_hook = std::move(hook);
    return *this;
}

WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) {
    m_new_window_hook = std::move(hook);
    return *this;
}

Result<Window> WindowBuilder::build() {
    // The closure holds its own copy of the core pointer, and the request built from the builder's
    // members is moved into it. The window is then created on the main thread.
    auto core = m_core;
    detail::WindowRequest request{m_settings, m_scripts, m_navigation_hook, m_new_window_hook};
    return core->call<Window>(
        [core, request = std::move(request)] { return core->create_window(request); });
}

}  // namespace kelvo::shell
