#include "shell/win32/win32_window.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "platform/exe_path.h"
#include "platform/win32/text_win32.h"
#include "shell/local_page.h"
#include "shell/win32/win32_backend.h"
#include "shell/win32/win32_support.h"

namespace kelvo::shell::win32 {

using platform::win32::system_error_text;
using platform::win32::utf8_from_wide;
using platform::win32::wide_from_utf8;

namespace {

constexpr wchar_t kDefaultWindowClass[] = L"KelvoWindow";
// The loader's entry point, as WebView2.h declares it.
using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

// The loader's entry point, loaded once per process.
struct Loader {
    CreateEnvironmentFn create;
};

Result<Loader> environment_factory(const Win32Options& options) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, Result<Loader>> loaded;
    std::lock_guard lock(mutex);
    std::filesystem::path path;
    if (options.loader_path) {
        path = *options.loader_path;
    } else {
        auto exe = platform::executable_path();
        if (!exe) {
            return fail("the executable's folder is unknown: " + exe.error());
        }
        path = exe->parent_path() / L"WebView2Loader.dll";
    }
    if (auto it = loaded.find(path); it != loaded.end()) {
        return it->second;
    }
    // A full path: the loader is never searched for elsewhere.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        return fail("the WebView2 loader cannot be loaded from " + utf8_from_wide(path.wstring()) +
                    ": " + system_error_text(GetLastError()));
    }
    auto create = reinterpret_cast<CreateEnvironmentFn>(reinterpret_cast<void*>(
        GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create == nullptr) {
        FreeLibrary(module);
        return fail("the WebView2 loader " + utf8_from_wide(path.wstring()) +
                    " has no CreateCoreWebView2EnvironmentWithOptions");
    }
    return loaded.emplace(path, Result<Loader>(Loader{create})).first->second;
}

// The engine's data folder: the configured one, else the user's local application-data folder
// under the application's identifier (the folder beside the executable is not writable where
// programs are installed).
Result<std::wstring> data_folder(const WindowSpec& spec) {
    if (spec.settings.data_directory) {
        return wide_from_utf8(*spec.settings.data_directory);
    }
    wchar_t* folder = nullptr;
    const HRESULT hr =
        SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder);
    if (FAILED(hr) || folder == nullptr) {
        if (folder != nullptr) {
            CoTaskMemFree(folder);
        }
        return fail("the local application-data folder is unknown: " +
                    native_error_text(native_error(hr)));
    }
    std::filesystem::path path(folder);
    CoTaskMemFree(folder);
    if (spec.identifier.empty()) {
        return fail("the application has no identifier to name its web-view data folder");
    }
    return (path / wide_from_utf8(spec.identifier)).wstring();
}

// The zoom factor of a web view that nobody zoomed.
constexpr double kDefaultZoom = 1.0;

std::string seconds_text(std::chrono::milliseconds deadline) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
}

}  // namespace

Win32Window::Win32Window(Win32Backend& backend, const WindowSpec& spec, WindowSink& sink)
    : m_backend(backend),
      m_sink(sink),
      m_label(spec.settings.label),
      m_settings(spec.settings),
      m_first_page(spec.initial_url),
      m_spec(spec),
      m_shown(spec.initial_url),
      m_reloads(backend.options().reload_limits),
      m_recreate_rule(backend.options().recreate_limits) {}

Win32Window::~Win32Window() {
    destroy();
    m_backend.forget(this);
}

Result<void> Win32Window::create(const WindowSpec& spec) {
    const config::MainWindowSettings& s = spec.settings;
    m_decorated = s.decorated;
    m_fullscreen = s.fullscreen;
    m_closable = s.closable;
    DWORD style = WS_CLIPCHILDREN;
    if (s.decorated && !s.fullscreen) {
        style |= WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
        if (s.resizable) {
            style |= WS_THICKFRAME;
        }
        if (s.minimizable) {
            style |= WS_MINIMIZEBOX;
        }
        if (s.maximizable) {
            style |= WS_MAXIMIZEBOX;
        }
    } else {
        style |= WS_POPUP;
        if (s.resizable && !s.fullscreen) {
            style |= WS_THICKFRAME;
        }
    }
    DWORD ex_style = 0;
    if (s.always_on_top) {
        ex_style |= WS_EX_TOPMOST;
    }
    if (s.skip_taskbar) {
        ex_style |= WS_EX_TOOLWINDOW;
    }
    if (!s.focusable) {
        ex_style |= WS_EX_NOACTIVATE;
    }

    const std::wstring class_name =
        s.window_class ? wide_from_utf8(*s.window_class) : std::wstring(kDefaultWindowClass);
    if (auto registered = register_class(class_name); !registered) {
        return registered;
    }

    const UINT dpi = system_dpi();
    SIZE inner =
        clamp(SIZE{physical_from_logical(s.width, dpi), physical_from_logical(s.height, dpi)}, dpi);
    SIZE outer = outer_size_for_inner(inner, style, ex_style, false, dpi);
    int x = CW_USEDEFAULT;
    int y = CW_USEDEFAULT;
    HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    if (s.fullscreen) {
        x = info.rcMonitor.left;
        y = info.rcMonitor.top;
        outer = SIZE{info.rcMonitor.right - info.rcMonitor.left,
                     info.rcMonitor.bottom - info.rcMonitor.top};
    } else if (s.position) {
        x = physical_from_logical(s.position->x, dpi);
        y = physical_from_logical(s.position->y, dpi);
    } else if (s.centered) {
        const RECT& work = info.rcWork;
        x = work.left + ((work.right - work.left) - outer.cx) / 2;
        y = work.top + ((work.bottom - work.top) - outer.cy) / 2;
    }
    const std::wstring title = wide_from_utf8(s.title.value_or(""));
    m_hwnd = CreateWindowExW(ex_style, class_name.c_str(), title.c_str(), style, x, y, outer.cx,
                             outer.cy, nullptr, nullptr, this_module(), this);
    if (m_hwnd == nullptr) {
        return fail("the window cannot be created: " + system_error_text(GetLastError()));
    }
    // A per-monitor aware window lives at its monitor's scale.
    if (const UINT actual = window_dpi(m_hwnd); actual != dpi && !s.fullscreen) {
        inner = clamp(
            SIZE{physical_from_logical(s.width, actual), physical_from_logical(s.height, actual)},
            actual);
        outer = outer_size_for_inner(inner, style, ex_style, false, actual);
        SetWindowPos(m_hwnd, nullptr, 0, 0, outer.cx, outer.cy,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (spec.icon) {
        m_icon = icon_from_rgba(*spec.icon);
        if (m_icon != nullptr) {
            SendMessageW(m_hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
            SendMessageW(m_hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_icon));
        }
    }
    if (!s.closable) {
        EnableMenuItem(GetSystemMenu(m_hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
    }
    if (s.content_protected) {
        SetWindowDisplayAffinity(m_hwnd, WDA_MONITOR);
    }
    if (m_backend.options().web_views) {
        // As while the web view is made anew, a close waits until the web view is there.
        m_making_webview = true;
        auto made = create_webview(spec);
        m_making_webview = false;
        if (!made) {
            return made;
        }
    }
    m_ready = true;
    return {};
}

void Win32Window::start() {
    if (m_settings.visible && !IsWindowVisible(m_hwnd)) {
        const bool activate = m_settings.focused && m_settings.focusable;
        ShowWindow(m_hwnd, m_settings.maximized ? SW_SHOWMAXIMIZED
                           : activate           ? SW_SHOW
                                                : SW_SHOWNOACTIVATE);
        if (activate) {
            SetForegroundWindow(m_hwnd);
        }
    } else if (m_settings.maximized && !IsZoomed(m_hwnd)) {
        ShowWindow(m_hwnd, SW_MAXIMIZE);
    }
    if (m_webview) {
        m_webview->Navigate(wide_from_utf8(m_first_page.href()).c_str());
    }
    // The user closed the window while its web view was made.
    if (std::exchange(m_close_asked, false)) {
        m_sink.close_requested();
    }
}

Result<std::string> Win32Window::title() {
    const int length = GetWindowTextLengthW(m_hwnd);
    std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
    const int got = GetWindowTextW(m_hwnd, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(std::max(got, 0)));
    return utf8_from_wide(text);
}

Result<void> Win32Window::set_title(const std::string& title) {
    if (!SetWindowTextW(m_hwnd, wide_from_utf8(title).c_str())) {
        return fail("the title cannot be set: " + system_error_text(GetLastError()));
    }
    return {};
}

Result<void> Win32Window::show() {
    ShowWindow(m_hwnd, SW_SHOW);
    return {};
}

Result<void> Win32Window::hide() {
    ShowWindow(m_hwnd, SW_HIDE);
    return {};
}

Result<void> Win32Window::focus() {
    if (IsWindowVisible(m_hwnd) && !IsIconic(m_hwnd)) {
        SetForegroundWindow(m_hwnd);
        SetActiveWindow(m_hwnd);
    }
    return {};
}

Result<void> Win32Window::minimize() {
    ShowWindow(m_hwnd, SW_MINIMIZE);
    return {};
}

Result<void> Win32Window::unminimize() {
    if (IsIconic(m_hwnd)) {
        ShowWindow(m_hwnd, SW_RESTORE);
    }
    return {};
}

Result<void> Win32Window::maximize() {
    ShowWindow(m_hwnd, SW_MAXIMIZE);
    return {};
}

Result<void> Win32Window::unmaximize() {
    if (IsZoomed(m_hwnd)) {
        ShowWindow(m_hwnd, SW_RESTORE);
    }
    return {};
}

Result<double> Win32Window::scale_factor() {
    return static_cast<double>(window_dpi(m_hwnd)) / kDefaultDpi;
}

Result<PhysicalSize> Win32Window::inner_size() {
    RECT client{};
    if (!GetClientRect(m_hwnd, &client)) {
        return fail("the window's size cannot be read: " + system_error_text(GetLastError()));
    }
    return PhysicalSize{static_cast<std::uint32_t>(std::max<LONG>(client.right, 0)),
                        static_cast<std::uint32_t>(std::max<LONG>(client.bottom, 0))};
}

Result<void> Win32Window::set_inner_size(PhysicalSize size) {
    const UINT dpi = window_dpi(m_hwnd);
    const auto to_long = [](std::uint32_t v) {
        return static_cast<LONG>(std::min<std::uint32_t>(v, std::numeric_limits<LONG>::max()));
    };
    const SIZE inner = clamp(SIZE{to_long(size.width), to_long(size.height)}, dpi);
    if (IsZoomed(m_hwnd) || IsIconic(m_hwnd)) {
        ShowWindow(m_hwnd, SW_RESTORE);
    }
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(m_hwnd, GWL_STYLE));
    const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(m_hwnd, GWL_EXSTYLE));
    const SIZE outer =
        outer_size_for_inner(inner, style, ex_style, GetMenu(m_hwnd) != nullptr, dpi);
    if (!SetWindowPos(m_hwnd, nullptr, 0, 0, outer.cx, outer.cy,
                      SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE)) {
        return fail("the window cannot be resized: " + system_error_text(GetLastError()));
    }
    return {};
}

Result<PhysicalPosition> Win32Window::outer_position() {
    RECT rect{};
    if (!GetWindowRect(m_hwnd, &rect)) {
        return fail("the window's position cannot be read: " + system_error_text(GetLastError()));
    }
    return PhysicalPosition{rect.left, rect.top};
}

Result<void> Win32Window::set_outer_position(PhysicalPosition position) {
    if (!SetWindowPos(m_hwnd, nullptr, position.x, position.y, 0, 0,
                      SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
        return fail("the window cannot be moved: " + system_error_text(GetLastError()));
    }
    return {};
}

Result<PhysicalSize> Win32Window::outer_size() {
    RECT rect{};
    if (!GetWindowRect(m_hwnd, &rect)) {
        return fail("the window's size cannot be read: " + system_error_text(GetLastError()));
    }
    return PhysicalSize{static_cast<std::uint32_t>(std::max<LONG>(rect.right - rect.left, 0)),
                        static_cast<std::uint32_t>(std::max<LONG>(rect.bottom - rect.top, 0))};
}

Result<std::vector<WorkArea>> Win32Window::work_areas() {
    std::vector<WorkArea> areas;
    const auto add = [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (GetMonitorInfoW(monitor, &info)) {
            const RECT& work = info.rcWork;
            reinterpret_cast<std::vector<WorkArea>*>(data)->push_back(
                {{work.left, work.top},
                 {static_cast<std::uint32_t>(std::max<LONG>(work.right - work.left, 0)),
                  static_cast<std::uint32_t>(std::max<LONG>(work.bottom - work.top, 0))},
                 (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
        }
        return TRUE;
    };
    if (!EnumDisplayMonitors(nullptr, nullptr, add, reinterpret_cast<LPARAM>(&areas))) {
        return fail("the monitors cannot be listed: " + system_error_text(GetLastError()));
    }
    return areas;
}

Result<std::string> Win32Window::url() {
    if (!m_webview) {
        return fail(kNoWebview);
    }
    LPWSTR source = nullptr;
    if (HRESULT hr = m_webview->get_Source(&source); FAILED(hr)) {
        return fail("the web view's URL cannot be read: " + native_error_text(native_error(hr)));
    }
    return take_engine_string(source);
}

Result<void> Win32Window::navigate(const url::Url& target) {
    if (!m_webview) {
        return fail(kNoWebview);
    }
    if (HRESULT hr = m_webview->Navigate(wide_from_utf8(target.href()).c_str()); FAILED(hr)) {
        return fail("the web view cannot navigate: " + native_error_text(native_error(hr)));
    }
    return {};
}

Result<void> Win32Window::with_native_webview(const std::function<void(NativeWebview&)>& routine) {
    if (!m_controller) {
        return fail(kNoWebview);
    }
    // Runs once: what it registers on the web view is carried to every web view made anew.
    Controller controller(m_completed);
    routine(controller);
    return {};
}

Result<void> Win32Window::set_menu(const std::optional<Menu>& menu) {
    HMENU bar = nullptr;
    MenuCommands commands;
    if (menu) {
        auto items = menu->items();
        if (!items) {
            return fail(items.error());
        }
        bar = CreateMenu();
        if (bar == nullptr) {
            return fail("the menu bar cannot be made: " + system_error_text(GetLastError()));
        }
        commands.append(bar, *items);
    }
    HMENU previous = GetMenu(m_hwnd);
    if (!SetMenu(m_hwnd, bar)) {
        const std::string error = system_error_text(GetLastError());
        if (bar != nullptr) {
            DestroyMenu(bar);
        }
        return fail("the menu bar cannot be shown: " + error);
    }
    m_commands = std::move(commands);
    if (previous != nullptr) {
        DestroyMenu(previous);
    }
    DrawMenuBar(m_hwnd);
    return {};
}

void Win32Window::destroy() {
    if (m_hwnd == nullptr) {
        return;
    }
    m_ready = false;  // no sink call from here on
    release_webview();
    HWND hwnd = std::exchange(m_hwnd, nullptr);
    DestroyWindow(hwnd);
    if (m_icon != nullptr) {
        DestroyIcon(std::exchange(m_icon, nullptr));
    }
}

void Win32Window::release_webview() {
    close_webview();
    for (auto& ended : std::exchange(m_ended, {})) {
        let_go(ended);
    }
}

void Win32Window::close_webview() {
    if (m_controller) {
        m_controller->Close();
    }
    m_completed->detach();
    m_webview.reset();
    m_controller.reset();
    let_go(m_environment);
    m_webview_visible.reset();
}

void Win32Window::let_go(Environment& environment) {
    if (environment.exited && environment.environment) {
        if (auto environment5 = environment.environment.query<ICoreWebView2Environment5>(
                IID_ICoreWebView2Environment5)) {
            (void)environment5->remove_BrowserProcessExited(*environment.exited);
        }
    }
    environment.exited.reset();
    environment.environment.reset();
}

void Win32Window::browser_ended() {
    // The runtime may have said already that its processes are all gone. Until it says so, the
    // environment stays: released, it would not say it.
    if (m_gone_browser != m_browser && m_environment.environment) {
        m_exited_browser = m_browser;
        m_ended.push_back(std::exchange(m_environment, {}));
    }
    close_webview();
}

void Win32Window::menu_item_changed(const MenuItem& item) {
    HMENU bar = m_hwnd != nullptr ? GetMenu(m_hwnd) : nullptr;
    if (bar != nullptr && m_commands.refresh(bar, item)) {
        DrawMenuBar(m_hwnd);
    }
}

LRESULT CALLBACK Win32Window::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr || self->m_hwnd != hwnd) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    try {
        return self->handle(message, wparam, lparam);
    } catch (...) {
        keep_escaped_exception(std::current_exception());
        return 0;
    }
}

Result<void> Win32Window::register_class(const std::wstring& name) {
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExW(this_module(), name.c_str(), &existing)) {
        return {};
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &Win32Window::procedure;
    wc.hInstance = this_module();
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = name.c_str();
    if (RegisterClassExW(&wc) == 0) {
        return fail("the window class cannot be registered: " + system_error_text(GetLastError()));
    }
    return {};
}

SIZE Win32Window::clamp(SIZE inner, UINT dpi) const {
    const auto limit = [dpi](LONG value, const std::optional<double>& low,
                             const std::optional<double>& high) {
        if (high) {
            value = std::min<LONG>(value, physical_from_logical(*high, dpi));
        }
        if (low) {
            value = std::max<LONG>(value, physical_from_logical(*low, dpi));
        }
        return value;
    };
    return SIZE{limit(inner.cx, m_settings.min_width, m_settings.max_width),
                limit(inner.cy, m_settings.min_height, m_settings.max_height)};
}

LRESULT Win32Window::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CLOSE:
            if (m_closable && m_ready) {
                m_sink.close_requested();
            } else if (m_closable && m_making_webview) {
                // The web view is being made, in waits that must not find the window gone: the
                // shell is asked once they are over.
                m_close_asked = true;
            }
            return 0;
        case WM_SIZE:
            if (m_controller) {
                RECT client{};
                GetClientRect(m_hwnd, &client);
                m_controller->put_Bounds(client);
            }
            if (m_ready && wparam != SIZE_MINIMIZED) {
                m_sink.window_event(
                    WindowEvent::resized(PhysicalSize{LOWORD(lparam), HIWORD(lparam)}));
            }
            return 0;
        case WM_MOVE:
            if (m_controller) {
                m_controller->NotifyParentWindowPositionChanged();
            }
            if (m_ready && !IsIconic(m_hwnd)) {
                RECT rect{};
                GetWindowRect(m_hwnd, &rect);
                m_sink.window_event(WindowEvent::moved(PhysicalPosition{rect.left, rect.top}));
            }
            return 0;
        case WM_ACTIVATE: {
            const bool focused = LOWORD(wparam) != WA_INACTIVE;
            if (focused && m_controller) {
                m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            }
            if (focused != m_focused) {
                m_focused = focused;
                if (m_ready) {
                    m_sink.window_event(WindowEvent::focused(focused));
                }
            }
            return 0;
        }
        case WM_GETMINMAXINFO: {
            auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
            const UINT dpi = window_dpi(m_hwnd);
            const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(m_hwnd, GWL_STYLE));
            const DWORD ex_style = static_cast<DWORD>(GetWindowLongPtrW(m_hwnd, GWL_EXSTYLE));
            const bool menu = GetMenu(m_hwnd) != nullptr;
            if (m_settings.min_width || m_settings.min_height) {
                const SIZE outer = outer_size_for_inner(
                    SIZE{physical_from_logical(m_settings.min_width.value_or(0), dpi),
                         physical_from_logical(m_settings.min_height.value_or(0), dpi)},
                    style, ex_style, menu, dpi);
                limits->ptMinTrackSize = POINT{std::max(limits->ptMinTrackSize.x, outer.cx),
                                               std::max(limits->ptMinTrackSize.y, outer.cy)};
            }
            if (m_settings.max_width || m_settings.max_height) {
                const SIZE outer = outer_size_for_inner(
                    SIZE{m_settings.max_width ? physical_from_logical(*m_settings.max_width, dpi)
                                              : limits->ptMaxTrackSize.x,
                         m_settings.max_height ? physical_from_logical(*m_settings.max_height, dpi)
                                               : limits->ptMaxTrackSize.y},
                    style, ex_style, menu, dpi);
                limits->ptMaxTrackSize = POINT{outer.cx, outer.cy};
            }
            return 0;
        }
        case WM_WINDOWPOSCHANGED:
            // Shown, hidden, minimised or restored: a web view that cannot be seen stops
            // rendering. DefWindowProc then sends WM_SIZE and WM_MOVE.
            sync_webview_visibility();
            break;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(m_hwnd, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_COMMAND:
            if (HIWORD(wparam) == 0 && lparam == 0) {
                if (const std::string* id = m_commands.id_of(LOWORD(wparam))) {
                    const std::string picked = *id;  // the handler may replace the menu
                    m_backend.sink().menu_activated(picked);
                }
                return 0;
            }
            break;
        default:
            break;
    }
    return DefWindowProcW(m_hwnd, message, wparam, lparam);
}

void Win32Window::sync_webview_visibility() {
    if (!m_controller) {
        return;
    }
    const bool visible = IsWindowVisible(m_hwnd) != FALSE && IsIconic(m_hwnd) == FALSE;
    if (m_webview_visible != visible) {
        m_webview_visible = visible;
        m_controller->put_IsVisible(visible ? TRUE : FALSE);
    }
}

Result<void> Win32Window::create_webview(const WindowSpec& spec) {
    auto create_environment = m_backend.options().create_environment;
    if (!create_environment) {
        auto loader = environment_factory(m_backend.options());
        if (!loader) {
            return fail(loader.error());
        }
        create_environment = loader->create;
    }
    auto folder = data_folder(spec);
    if (!folder) {
        return fail(folder.error());
    }
    const auto deadline = m_backend.options().engine_deadline;
    // A window destroyed during a wait (by a handler the wait ran) ends it: nothing of the window
    // is touched after that. So does the end of the creation's browser.
    const std::weak_ptr<bool> alive = m_alive;
    m_made_browser_ended = std::make_shared<bool>(false);

    // The handlers may come after this window gave up waiting: they share what they fill in.
    struct Outcome {
        bool done = false;
        HRESULT result = S_OK;
        ComPtr<ICoreWebView2Environment> environment;
        ComPtr<ICoreWebView2Controller> controller;
    };
    auto environment_made = std::make_shared<Outcome>();
    auto on_environment = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                  HRESULT, ICoreWebView2Environment*>::
        make(IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
             [environment_made](HRESULT result, ICoreWebView2Environment* environment) {
                 environment_made->done = true;
                 environment_made->result = result;
                 environment_made->environment =
                     ComPtr<ICoreWebView2Environment>::share(environment);
                 return S_OK;
             });
    // A loader that cannot find a runtime may fail here at once and never call back.
    // Extra browser arguments (and a proxy) go through the options; without them the loader's
    // defaults stand.
    ComPtr<ICoreWebView2EnvironmentOptions> options;
    if (std::wstring arguments = browser_arguments(spec.settings); !arguments.empty()) {
        options = environment_options(std::move(arguments));
    }
    if (HRESULT hr =
            create_environment(nullptr, folder->c_str(), options.get(), on_environment.get());
        FAILED(hr)) {
        return fail("the WebView2 runtime cannot be started: " +
                    native_error_text(native_error(hr)));
    }
    if (!m_backend.wait_for([&] { return environment_made->done || alive.expired(); }, deadline)) {
        return fail("the WebView2 runtime did not start within " + seconds_text(deadline) +
                    " seconds");
    }
    if (alive.expired()) {
        return fail(kGone);
    }
    if (FAILED(environment_made->result) || !environment_made->environment) {
        return fail("the WebView2 runtime cannot be started: " +
                    native_error_text(native_error(environment_made->result)));
    }
    m_environment.environment = std::move(environment_made->environment);
    m_environment.browser = ++m_browser;
    const auto ended = m_made_browser_ended;
    // When the browser behind it ends, its processes may hold the data folder for a moment: a new
    // environment made then can fail, and is tried again once they are all gone. The handler
    // goes with the environment (see `let_go`), which the window keeps until then.
    if (auto environment5 = m_environment.environment.query<ICoreWebView2Environment5>(
            IID_ICoreWebView2Environment5)) {
        // The handler knows the window by its name, and the browser by its number.
        auto on_exited =
            Handler<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                    ICoreWebView2BrowserProcessExitedEventArgs*>::
                make(IID_ICoreWebView2BrowserProcessExitedEventHandler,
                     [backend = &m_backend, label = m_label, hwnd = m_hwnd, browser = m_browser,
                      ended](ICoreWebView2Environment*,
                             ICoreWebView2BrowserProcessExitedEventArgs*) {
                         *ended = true;
                         backend->post([backend, label, hwnd, browser] {
                             if (Win32Window* window = backend->window_of(label, hwnd)) {
                                 window->browser_exited(browser);
                             }
                         });
                         return S_OK;
                     });
        EventRegistrationToken token{};
        if (SUCCEEDED(environment5->add_BrowserProcessExited(on_exited.get(), &token))) {
            m_environment.exited = token;
        }
    }

    auto controller_made = std::make_shared<Outcome>();
    auto on_controller = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                 ICoreWebView2Controller*>::
        make(IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
             [controller_made](HRESULT result, ICoreWebView2Controller* controller) {
                 controller_made->done = true;
                 controller_made->result = result;
                 controller_made->controller = ComPtr<ICoreWebView2Controller>::share(controller);
                 return S_OK;
             });
    if (HRESULT hr =
            m_environment.environment->CreateCoreWebView2Controller(m_hwnd, on_controller.get());
        FAILED(hr)) {
        return fail("the web view cannot be created: " + native_error_text(native_error(hr)));
    }
    if (!m_backend.wait_for([&] { return controller_made->done || alive.expired() || *ended; },
                            deadline)) {
        return fail("the web view was not created within " + seconds_text(deadline) + " seconds");
    }
    if (alive.expired()) {
        return fail(kGone);
    }
    if (*ended) {
        return fail(kBrowserEnded);
    }
    if (FAILED(controller_made->result) || !controller_made->controller) {
        return fail("the web view cannot be created: " +
                    native_error_text(native_error(controller_made->result)));
    }
    m_controller = std::move(controller_made->controller);
    if (HRESULT hr = m_controller->get_CoreWebView2(m_webview.put()); FAILED(hr) || !m_webview) {
        return fail("the web view cannot be reached: " + native_error_text(native_error(hr)));
    }
    return configure_webview(spec);
}

Result<void> Win32Window::configure_webview(const WindowSpec& spec) {
    const config::MainWindowSettings& s = spec.settings;
    const auto failed = [](const char* what, HRESULT hr) {
        return fail(std::string(what) + ": " + native_error_text(native_error(hr)));
    };

    ComPtr<ICoreWebView2Settings> settings;
    if (HRESULT hr = m_webview->get_Settings(settings.put()); FAILED(hr)) {
        return failed("the web view's settings cannot be read", hr);
    }
    settings->put_IsScriptEnabled(s.javascript_disabled ? FALSE : TRUE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_IsZoomControlEnabled(s.zoom_hotkeys ? TRUE : FALSE);
    settings->put_AreDevToolsEnabled(s.devtools.value_or(false) ? TRUE : FALSE);
    settings->put_IsStatusBarEnabled(TRUE);
    settings->put_AreDefaultContextMenusEnabled(TRUE);
    settings->put_AreDefaultScriptDialogsEnabled(TRUE);
    if (s.user_agent) {
        auto settings2 = settings.query<ICoreWebView2Settings2>(IID_ICoreWebView2Settings2);
        if (!settings2) {
            return fail("this WebView2 runtime cannot set the user agent");
        }
        if (HRESULT hr = settings2->put_UserAgent(wide_from_utf8(*s.user_agent).c_str());
            FAILED(hr)) {
            return failed("the user agent cannot be set", hr);
        }
    }
    if (auto settings4 = settings.query<ICoreWebView2Settings4>(IID_ICoreWebView2Settings4)) {
        settings4->put_IsGeneralAutofillEnabled(s.autofill ? TRUE : FALSE);
    }
    if (auto controller4 =
            m_controller.query<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
        controller4->put_AllowExternalDrop(s.drag_drop ? TRUE : FALSE);
    }

    // Local pages: every request under the origin, from documents, frames and workers alike,
    // before the first navigation.
    const std::wstring filter = wide_from_utf8(local_page_origin().serialize() + "/*");
    if (auto webview22 = m_webview.query<ICoreWebView2_22>(IID_ICoreWebView2_22)) {
        if (HRESULT hr = webview22->AddWebResourceRequestedFilterWithRequestSourceKinds(
                filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
            FAILED(hr)) {
            return failed("the local pages cannot be served", hr);
        }
    } else if (HRESULT hr = m_webview->AddWebResourceRequestedFilter(
                   filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
               FAILED(hr)) {
        return failed("the local pages cannot be served", hr);
    }
    EventRegistrationToken token{};
    AppSink* app = &m_backend.sink();
    ICoreWebView2Environment* environment = m_environment.environment.get();
    auto on_resource = Handler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                               ICoreWebView2WebResourceRequestedEventArgs*>::
        make(IID_ICoreWebView2WebResourceRequestedEventHandler,
             [app, environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                 return serve_web_resource(*app, environment, args);
             });
    if (HRESULT hr = m_webview->add_WebResourceRequested(on_resource.get(), &token); FAILED(hr)) {
        return failed("the local pages cannot be served", hr);
    }

    auto on_starting = Handler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                               ICoreWebView2NavigationStartingEventArgs*>::
        make(IID_ICoreWebView2NavigationStartingEventHandler,
             [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                 return m_ready ? on_navigation_starting(m_sink, args) : S_OK;
             });
    if (HRESULT hr = m_webview->add_NavigationStarting(on_starting.get(), &token); FAILED(hr)) {
        return failed("the navigation hook cannot be installed", hr);
    }
    auto on_new_window = Handler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                 ICoreWebView2NewWindowRequestedEventArgs*>::
        make(IID_ICoreWebView2NewWindowRequestedEventHandler,
             [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                 return m_ready ? on_new_window_requested(m_sink, args) : S_OK;
             });
    if (HRESULT hr = m_webview->add_NewWindowRequested(on_new_window.get(), &token); FAILED(hr)) {
        return failed("the new-window hook cannot be installed", hr);
    }
    ComPtr<ICoreWebView2> webview = m_webview;
    auto on_message = Handler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                              ICoreWebView2WebMessageReceivedEventArgs*>::
        make(IID_ICoreWebView2WebMessageReceivedEventHandler,
             [this, webview](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                 if (!m_ready) {
                     return S_OK;
                 }
                 return on_web_message_received(m_sink, args, [webview](const std::string& json) {
                     webview->PostWebMessageAsJson(wide_from_utf8(json).c_str());
                 });
             });
    if (HRESULT hr = m_webview->add_WebMessageReceived(on_message.get(), &token); FAILED(hr)) {
        return failed("the IPC cannot be installed", hr);
    }

    // A process that ended or hangs is dealt with from the loop: a new web view is made with
    // nested waits, which must not run inside the engine's handler. Installed before the waits
    // below, which dispatch the engine's events: one that fails while the web view is being made
    // (or made anew) is dealt with once it is there; the end of its browser ends the waits.
    auto on_failed = Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                             ICoreWebView2ProcessFailedEventArgs*>::
        make(IID_ICoreWebView2ProcessFailedEventHandler,
             [this, ended = m_made_browser_ended](ICoreWebView2* sender,
                                                  ICoreWebView2ProcessFailedEventArgs* args) {
                 auto report = read_process_failed(args);
                 if (!report) {
                     return S_OK;
                 }
                 if (report->kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
                     *ended = true;
                 }
                 post_for_window(
                     std::chrono::milliseconds(0),
                     [report = std::move(report).value(),
                      failed = ComPtr<ICoreWebView2>::share(sender)](Win32Window& window) {
                         window.process_failed(report, failed);
                     });
                 return S_OK;
             });
    if (HRESULT hr = m_webview->add_ProcessFailed(on_failed.get(), &token); FAILED(hr)) {
        return failed("the process-failure hook cannot be installed", hr);
    }
    // The page scripts: the IPC global first, then the facilities' and the window's own. Each is
    // in place before the first navigation starts.
    std::vector<std::string> scripts{ipc_page_script()};
    for (const auto& script : spec.scripts) {
        scripts.push_back(script.frames == InitScript::Frames::MainFrameOnly
                              ? top_frame_only(script.text)
                              : script.text);
    }
    auto added = std::make_shared<std::size_t>(0);
    auto script_error = std::make_shared<HRESULT>(S_OK);
    for (const auto& script : scripts) {
        auto on_added = Handler<
            ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
            LPCWSTR>::make(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                           [added, script_error](HRESULT result, LPCWSTR) {
                               ++*added;
                               if (FAILED(result) && SUCCEEDED(*script_error)) {
                                   *script_error = result;
                               }
                               return S_OK;
                           });
        if (HRESULT hr = m_webview->AddScriptToExecuteOnDocumentCreated(
                wide_from_utf8(script).c_str(), on_added.get());
            FAILED(hr)) {
            return failed("a page script cannot be added", hr);
        }
    }
    const auto deadline = m_backend.options().engine_deadline;
    const std::weak_ptr<bool> alive = m_alive;
    const auto ended = m_made_browser_ended;
    if (!m_backend.wait_for([&] { return *added == scripts.size() || alive.expired() || *ended; },
                            deadline)) {
        return fail("the page scripts were not added within " + seconds_text(deadline) +
                    " seconds");
    }
    if (alive.expired()) {
        return fail(kGone);
    }
    if (*ended) {
        return fail(kBrowserEnded);
    }
    if (FAILED(*script_error)) {
        return failed("a page script cannot be added", *script_error);
    }

    // The page shown, for a web view made anew: same-document changes (history, fragments) too.
    auto on_source = Handler<ICoreWebView2SourceChangedEventHandler, ICoreWebView2*,
                             ICoreWebView2SourceChangedEventArgs*>::
        make(IID_ICoreWebView2SourceChangedEventHandler,
             [this](ICoreWebView2* sender, ICoreWebView2SourceChangedEventArgs*) {
                 LPWSTR source = nullptr;
                 if (sender != nullptr && same_object(sender, m_webview.get()) &&
                     SUCCEEDED(sender->get_Source(&source))) {
                     if (auto shown = url::Url::parse(take_engine_string(source))) {
                         m_shown = *shown;
                     }
                     // Another document: not the page whose render process ended.
                     m_reloads.committed();
                 }
                 return S_OK;
             });
    if (HRESULT hr = m_webview->add_SourceChanged(on_source.get(), &token); FAILED(hr)) {
        return failed("the page source cannot be followed", hr);
    }
    // A completed navigation ends an episode of a render process that does not answer. A zoom
    // to restore that the page did not take (its load failed or was cancelled) is for no other.
    auto on_completed = Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                ICoreWebView2NavigationCompletedEventArgs*>::
        make(IID_ICoreWebView2NavigationCompletedEventHandler,
             [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                 m_reloads.answered();
                 m_zoom_to_restore.reset();
                 return S_OK;
             });
    if (HRESULT hr = m_webview->add_NavigationCompleted(on_completed.get(), &token); FAILED(hr)) {
        return failed("the navigation results cannot be followed", hr);
    }
    // The zoom the user chose, for a web view made anew (the old one answers nothing once its
    // browser has ended). A runtime that cannot tell keeps the default zoom.
    auto on_zoom = Handler<ICoreWebView2ZoomFactorChangedEventHandler, ICoreWebView2Controller*,
                           IUnknown*>::make(IID_ICoreWebView2ZoomFactorChangedEventHandler,
                                            [this](ICoreWebView2Controller* sender, IUnknown*) {
                                                double zoom = 0;
                                                if (sender != nullptr &&
                                                    same_object(sender, m_controller.get()) &&
                                                    SUCCEEDED(sender->get_ZoomFactor(&zoom))) {
                                                    m_zoom = zoom;
                                                }
                                                return S_OK;
                                            });
    (void)m_controller->add_ZoomFactorChanged(on_zoom.get(), &token);
    // A web view made anew gets the zoom of the one it replaces once the page it showed starts
    // loading: the runtime applies the zoom it keeps for the page's site then (and only then says
    // that the zoom changed), which would undo one set before. Set from the loop, after the
    // runtime is done with the event. Set through the property, it is also the zoom every later
    // page starts at: the next page's content goes back to the web view's own (before the
    // runtime applies the site's).
    auto on_loading = Handler<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*,
                              ICoreWebView2ContentLoadingEventArgs*>::
        make(IID_ICoreWebView2ContentLoadingEventHandler,
             [this](ICoreWebView2* sender, ICoreWebView2ContentLoadingEventArgs* args) {
                 if (sender == nullptr || !same_object(sender, m_webview.get())) {
                     return S_OK;
                 }
                 BOOL error_page = FALSE;
                 if (args != nullptr && FAILED(args->get_IsErrorPage(&error_page))) {
                     error_page = FALSE;
                 }
                 if (m_zoom_to_restore && !error_page) {
                     post_for_window(std::chrono::milliseconds(0),
                                     [zoom = *std::exchange(m_zoom_to_restore, std::nullopt)](
                                         Win32Window& window) {
                                         if (window.m_controller &&
                                             SUCCEEDED(window.m_controller->put_ZoomFactor(zoom))) {
                                             window.m_zoom = zoom;
                                             window.m_zoom_default_changed = true;
                                         }
                                     });
                 } else if (std::exchange(m_zoom_default_changed, false) && m_controller &&
                            SUCCEEDED(m_controller->put_ZoomFactor(kDefaultZoom))) {
                     m_zoom = kDefaultZoom;
                 }
                 return S_OK;
             });
    (void)m_webview->add_ContentLoading(on_loading.get(), &token);
    // What the application registered through the native web view, on this web view too.
    (void)m_completed->attach(m_webview);

    RECT client{};
    GetClientRect(m_hwnd, &client);
    m_controller->put_Bounds(client);
    // Rendered only while the window can be seen; WM_WINDOWPOSCHANGED follows later changes.
    m_webview_visible.reset();
    sync_webview_visibility();
    return {};
}

void Win32Window::post_for_window(std::chrono::milliseconds delay,
                                  std::function<void(Win32Window&)> task) {
    Win32Backend* backend = &m_backend;
    auto for_window = [backend, label = m_label, hwnd = m_hwnd, task = std::move(task)] {
        if (Win32Window* window = backend->window_of(label, hwnd)) {
            task(*window);
        }
    };
    // Without a delay in order with the loop's other work (which runs due timers first): the
    // runtime's events are dealt with in the order it raised them.
    if (delay.count() <= 0) {
        backend->post(std::move(for_window));
    } else {
        backend->post_after(delay, std::move(for_window));
    }
}

void Win32Window::process_failed(const ProcessFailedReport& report,
                                 const ComPtr<ICoreWebView2>& failed) {
    // Only the web view the window has now: an earlier one's reports (each of the engine's web
    // views reports its browser's end) were dealt with when they came from the one it had then.
    if (!m_ready || !m_webview || !same_object(m_webview.get(), failed.get())) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    std::string action = "none";
    switch (report.kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            // The web view is closed for good: every later call fails. A new environment and
            // controller load the page it showed.
            m_exit_details = report.details;
            browser_ended();
            m_failed_recreations = 0;
            // A browser that ends again and again is not started back to back: beyond the limit
            // the next one waits, and that is said once.
            if (const auto wait = m_recreate_rule.wait(now); wait.count() > 0) {
                schedule_recreate(wait);
                WindowEvent::Details details = m_exit_details;
                details.emplace_back("delay-ms", std::to_string(wait.count()));
                m_sink.window_event(WindowEvent::web_process_failed("browser-process-exited",
                                                                    "recreate-delayed", details));
                return;
            }
            recreate();
            return;
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: {
            // An exit leaves the engine's own error page in place of the page: it loads again,
            // unless it has done so too often of late. Unresponsiveness is reported every few
            // seconds while the page is busy: reloaded (the page's state lost) only when that has
            // gone on for long.
            const auto decided =
                report.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED
                    ? m_reloads.exited(now)
                    : m_reloads.unresponsive(now);
            if (decided == ReloadRule::Action::Reload) {
                (void)m_webview->Reload();
            } else if (decided != ReloadRule::Action::Wait) {
                m_refused_kind = report.kind_name;
                schedule_reload();
            }
            action = reload_action_name(decided);
            break;
        }
        default:
            // Frames, the GPU and helper processes do not hold the page: the engine shows a
            // frame's error page in the frame and brings the others back itself.
            break;
    }
    m_sink.window_event(WindowEvent::web_process_failed(report.kind_name, action, report.details));
}

void Win32Window::schedule_reload() {
    const auto at = m_reloads.retry_at();
    if (!at || m_reload_scheduled) {
        return;
    }
    m_reload_scheduled = true;
    // Rounded up, so that the task does not come before the moment.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
    post_for_window(std::max(left, std::chrono::milliseconds(0)), [](Win32Window& window) {
        window.m_reload_scheduled = false;
        if (!window.m_ready || !window.m_webview) {
            return;  // being made anew: the new web view loads the page
        }
        const auto decided = window.m_reloads.retry(std::chrono::steady_clock::now());
        if (decided != ReloadRule::Action::Reload) {
            window.schedule_reload();  // early, or the page came back meanwhile
            return;
        }
        (void)window.m_webview->Reload();
        window.m_sink.window_event(WindowEvent::web_process_failed(
            window.m_refused_kind, std::string(reload_action_name(decided))));
    });
}

void Win32Window::recreate() {
    ++m_recreations;  // a schedule still pending is void
    m_recreate_scheduled = false;
    if (m_failed_recreations == 0) {
        m_recreate_rule.started(std::chrono::steady_clock::now());
    }
    // As while the window was first made, no sink call (a close among them) until the web view
    // is there: the nested waits below dispatch the window's messages.
    m_ready = false;
    m_making_webview = true;
    // The waits run other windows' messages, tray menus and IPC: a handler there may close or
    // destroy this window, which is then left alone.
    const std::weak_ptr<bool> alive = m_alive;
    auto made = create_webview(m_spec);
    if (alive.expired()) {
        return;
    }
    m_ready = true;
    m_making_webview = false;
    if (!made && m_backend.m_quit.load()) {
        // The exit ended the wait (the end of the session, a termination request, the user's
        // Quit): nothing failed that could be reported or tried again, the application is ending.
        close_webview();
        return;
    }
    if (std::exchange(m_close_asked, false)) {
        post_for_window(std::chrono::milliseconds(0),
                        [](Win32Window& window) { window.m_sink.close_requested(); });
    }
    WindowEvent::Details details = std::exchange(m_exit_details, {});
    if (made) {
        m_exited_browser.reset();
        m_failed_recreations = 0;
        // Set now, the zoom would be undone by the one the runtime keeps for the page's site,
        // which it applies once the page's content starts loading: it goes back after that.
        m_zoom_to_restore = m_zoom;
        m_zoom_default_changed = false;
        if (GetForegroundWindow() == m_hwnd) {
            (void)m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
        (void)m_webview->Navigate(wide_from_utf8(m_shown.href()).c_str());
        m_sink.window_event(
            WindowEvent::web_process_failed("browser-process-exited", "recreate", details));
        return;
    }
    // A browser that ended during the attempt keeps its environment until its processes are
    // gone, which lets the next attempt go at once.
    if (*m_made_browser_ended) {
        browser_ended();
    } else {
        close_webview();
    }
    details.emplace_back("error", made.error());
    const auto& delays = m_backend.options().recreate_delays;
    const bool again = m_failed_recreations < delays.size();
    if (again) {
        schedule_recreate(delays[m_failed_recreations++]);
    }
    m_sink.window_event(
        WindowEvent::web_process_failed("browser-process-exited", "recreate-failed", details));
    if (again || alive.expired() || m_hwnd == nullptr || !m_backend.options().error_dialogs) {
        return;
    }
    // No more attempts: the error as when the window was first made. The loop's work goes on
    // meanwhile (the host keeps running), and the dialog goes when the loop is asked to quit.
    m_backend.show_error(m_hwnd, m_spec.settings.title.value_or(""), made.error());
}

void Win32Window::schedule_recreate(std::chrono::milliseconds delay) {
    m_recreate_scheduled = true;
    post_for_window(delay, [round = m_recreations](Win32Window& window) {
        if (window.m_recreate_scheduled && window.m_recreations == round) {
            window.recreate();
        }
    });
}

void Win32Window::browser_exited(std::uint64_t browser) {
    // Before or after the web view's ProcessFailed: the runtime does not tell which comes first.
    m_gone_browser = std::max(m_gone_browser, browser);
    // Its environment has raised what it was kept for.
    for (auto it = m_ended.begin(); it != m_ended.end();) {
        if (it->browser == browser) {
            let_go(*it);
            it = m_ended.erase(it);
        } else {
            ++it;
        }
    }
    if (m_exited_browser != browser) {
        return;
    }
    m_exited_browser.reset();
    // Its data folder is free now: an attempt that failed and waits for its delay need not wait
    // longer (one that waits for the limit of re-creations does).
    if (m_recreate_scheduled && m_failed_recreations > 0 && !m_webview) {
        recreate();
    }
}

}  // namespace kelvo::shell::win32
