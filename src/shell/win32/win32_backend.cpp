#include "shell/win32/win32_backend.h"

#include <commctrl.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <utility>

#include "base/panic.h"
#include "platform/exe_path.h"
#include "platform/termination.h"
#include "platform/win32/text_win32.h"
#include "shell/default_backend.h"
#include "shell/local_page.h"
#include "shell/menu.h"
#include "shell/tray.h"
#include "shell/win32/webview2.h"

namespace kelvo::shell::win32 {

using platform::win32::system_error_text;
using platform::win32::utf8_from_wide;
using platform::win32::wide_from_utf8;

namespace {

constexpr UINT kWakeMessage = WM_APP + 1;
// A console control event for the loop (its number in wparam).
constexpr UINT kConsoleMessage = WM_APP + 16;
constexpr UINT_PTR kTimerId = 1;
constexpr wchar_t kLoopClass[] = L"KelvoShellLoop";
constexpr wchar_t kDefaultWindowClass[] = L"KelvoWindow";
constexpr UINT kDefaultDpi = USER_DEFAULT_SCREEN_DPI;
// What the error dialog of a window without its web view says first.
constexpr const char* kNoWebviewInstruction = "The window cannot be opened";
// The loader's entry point, as WebView2.h declares it.
using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

HINSTANCE this_module() {
    return GetModuleHandleW(nullptr);
}

// A function of a system DLL that older systems lack, or null.
template <typename Fn>
Fn system_function(const wchar_t* dll, const char* name) {
    HMODULE module = GetModuleHandleW(dll);
    if (module == nullptr) {
        module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    }
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

UINT system_dpi() {
    using Fn = UINT(WINAPI*)();
    if (auto get = system_function<Fn>(L"user32.dll", "GetDpiForSystem")) {
        return get();
    }
    HDC screen = GetDC(nullptr);
    const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen != nullptr) {
        ReleaseDC(nullptr, screen);
    }
    return dpi > 0 ? static_cast<UINT>(dpi) : kDefaultDpi;
}

UINT window_dpi(HWND hwnd) {
    using Fn = UINT(WINAPI*)(HWND);
    if (auto get = system_function<Fn>(L"user32.dll", "GetDpiForWindow")) {
        if (UINT dpi = get(hwnd); dpi != 0) {
            return dpi;
        }
    }
    return system_dpi();
}

// The DPI of the monitor the taskbar is on (the primary monitor without a taskbar).
UINT taskbar_dpi() {
    HWND taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    HMONITOR monitor = taskbar != nullptr ? MonitorFromWindow(taskbar, MONITOR_DEFAULTTOPRIMARY)
                                          : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    using Fn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    // MDT_EFFECTIVE_DPI
    if (auto get = system_function<Fn>(L"shcore.dll", "GetDpiForMonitor")) {
        UINT x = 0;
        UINT y = 0;
        if (SUCCEEDED(get(monitor, 0, &x, &y)) && x != 0) {
            return x;
        }
    }
    return system_dpi();
}

// A system metric at `dpi` (scaled from the system's DPI where the system cannot tell).
int system_metric_for_dpi(int metric, UINT dpi) {
    using Fn = int(WINAPI*)(int, UINT);
    if (auto get = system_function<Fn>(L"user32.dll", "GetSystemMetricsForDpi")) {
        return get(metric, dpi);
    }
    return MulDiv(GetSystemMetrics(metric), static_cast<int>(dpi), static_cast<int>(system_dpi()));
}

// Menu texts: "&" would mark a mnemonic.
std::wstring menu_text(const std::string& text) {
    std::wstring wide = wide_from_utf8(text);
    std::wstring escaped;
    for (wchar_t c : wide) {
        if (c == L'&') {
            escaped += L'&';
        }
        escaped += c;
    }
    return escaped;
}

// The commands of one native menu: the number each item got and the item it stands for.
struct MenuCommand {
    UINT number;
    std::string id;
    const void* node;
};

class MenuCommands {
public:
    void append(HMENU menu, const std::vector<MenuEntry>& entries) {
        for (const auto& entry : entries) {
            if (const auto* item = std::get_if<MenuItem>(&entry)) {
                // WM_COMMAND carries 16 bits of a menu command.
                if (m_next > 0xFFFF) {
                    continue;
                }
                const UINT number = m_next++;
                m_commands.push_back({number, item->id(), item->node().get()});
                AppendMenuW(
                    menu, MF_STRING | (item->is_enabled().value_or(false) ? MF_ENABLED : MF_GRAYED),
                    number, menu_text(item->text().value_or("")).c_str());
            } else if (std::holds_alternative<Separator>(entry)) {
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            } else if (const auto* submenu = std::get_if<Submenu>(&entry)) {
                HMENU popup = CreatePopupMenu();
                append(popup, submenu->items().value_or(std::vector<MenuEntry>{}));
                AppendMenuW(
                    menu,
                    MF_POPUP | (submenu->is_enabled().value_or(false) ? MF_ENABLED : MF_GRAYED),
                    reinterpret_cast<UINT_PTR>(popup),
                    menu_text(submenu->text().value_or("")).c_str());
            }
        }
    }

    const std::string* id_of(UINT number) const {
        for (const auto& command : m_commands) {
            if (command.number == number) {
                return &command.id;
            }
        }
        return nullptr;
    }

    // Brings the native items of `item` up to date in `menu`; true when any changed.
    bool refresh(HMENU menu, const MenuItem& item) const {
        bool changed = false;
        for (const auto& command : m_commands) {
            if (command.node != item.node().get()) {
                continue;
            }
            const UINT state = item.is_enabled().value_or(false) ? MF_ENABLED : MF_GRAYED;
            ModifyMenuW(menu, command.number, MF_BYCOMMAND | MF_STRING | state, command.number,
                        menu_text(item.text().value_or("")).c_str());
            changed = true;
        }
        return changed;
    }

private:
    std::vector<MenuCommand> m_commands;
    UINT m_next = 1;
};

// The console's control events reach the event loop through its window. The system calls the
// handler on a thread of its own at any moment, also while the loop ends and its backend goes: the
// handler never touches a backend, only this record, which a backend clears under the lock before
// it goes.
struct ConsoleLink {
    std::mutex mutex;
    std::condition_variable changed;
    // The window of the loop that takes the events. It stays after that loop has ended (its exit
    // is then under way) until its backend goes or another loop takes over.
    HWND window = nullptr;
    bool running = false;
    std::chrono::milliseconds patience{};
    // Close events whose exit the loop has handled.
    std::uint64_t exits = 0;
};

// Never destroyed: the system may call the handler while the process ends.
ConsoleLink& console_link() {
    static auto* link = new ConsoleLink;
    return *link;
}

}  // namespace

// --- Free helpers -------------------------------------------------------------------------------

BOOL WINAPI console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    ConsoleLink& link = console_link();
    std::unique_lock lock(link.mutex);
    const HWND window = link.window;
    if (window == nullptr) {
        return FALSE;
    }
    const std::uint64_t exits = link.exits;
    // A loop that has ended takes no more messages: its exit is under way.
    PostMessageW(window, kConsoleMessage, event, 0);
    if (event == CTRL_CLOSE_EVENT) {
        // The system ends the process as soon as this returns: the exit is handled first.
        link.changed.wait_for(lock, link.patience,
                              [&] { return link.exits != exits || link.window != window; });
    }
    return TRUE;
}

DpiAwareness make_process_dpi_aware() {
    static const DpiAwareness awareness = [] {
        using ContextFn = BOOL(WINAPI*)(HANDLE);
        // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
        if (auto set = system_function<ContextFn>(L"user32.dll", "SetProcessDpiAwarenessContext");
            set != nullptr && set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) {
            return DpiAwareness::PerMonitorV2;
        }
        using AwarenessFn = HRESULT(WINAPI*)(int);
        // PROCESS_PER_MONITOR_DPI_AWARE
        if (auto set = system_function<AwarenessFn>(L"shcore.dll", "SetProcessDpiAwareness");
            set != nullptr && SUCCEEDED(set(2))) {
            return DpiAwareness::PerMonitor;
        }
        using AwareFn = BOOL(WINAPI*)();
        if (auto set = system_function<AwareFn>(L"user32.dll", "SetProcessDPIAware");
            set != nullptr && set()) {
            return DpiAwareness::System;
        }
        return DpiAwareness::Unaware;
    }();
    return awareness;
}

std::int32_t physical_from_logical(double logical, UINT dpi) {
    const double value = std::round(logical * static_cast<double>(dpi) / kDefaultDpi);
    return static_cast<std::int32_t>(
        std::clamp(value, 0.0, static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

SIZE outer_size_for_inner(SIZE inner, DWORD style, DWORD ex_style, bool has_menu, UINT dpi) {
    RECT rect{0, 0, inner.cx, inner.cy};
    using Fn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    auto adjust = system_function<Fn>(L"user32.dll", "AdjustWindowRectExForDpi");
    if (adjust == nullptr || !adjust(&rect, style, has_menu ? TRUE : FALSE, ex_style, dpi)) {
        AdjustWindowRectEx(&rect, style, has_menu ? TRUE : FALSE, ex_style);
    }
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

Icon resized_icon(const Icon& icon, std::uint32_t width, std::uint32_t height) {
    if (width == icon.width() && height == icon.height()) {
        return icon;
    }
    // The share of source cell `s` (of `from`) in target cell `t` (of `to`), along one side.
    const auto weights = [](std::uint32_t from, std::uint32_t to) {
        std::vector<std::vector<std::pair<std::uint32_t, double>>> result(to);
        const double scale = static_cast<double>(from) / to;
        for (std::uint32_t t = 0; t < to; ++t) {
            const double begin = t * scale;
            const double end = (t + 1) * scale;
            for (auto s = static_cast<std::uint32_t>(begin); s < from && s < end; ++s) {
                const double overlap = std::min<double>(s + 1, end) - std::max<double>(s, begin);
                if (overlap > 0) {
                    result[t].emplace_back(s, overlap / scale);
                }
            }
        }
        return result;
    };
    const auto across = weights(icon.width(), width);
    const auto down = weights(icon.height(), height);
    const auto& rgba = icon.rgba();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            double sum[4] = {0, 0, 0, 0};
            for (const auto& [sy, wy] : down[y]) {
                for (const auto& [sx, wx] : across[x]) {
                    const std::size_t at = (static_cast<std::size_t>(sy) * icon.width() + sx) * 4;
                    const double weight = wx * wy;
                    const double alpha = rgba[at + 3] * weight;
                    sum[0] += rgba[at] * alpha;
                    sum[1] += rgba[at + 1] * alpha;
                    sum[2] += rgba[at + 2] * alpha;
                    sum[3] += alpha;
                }
            }
            const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                out[at + c] = sum[3] > 0 ? static_cast<std::uint8_t>(
                                               std::clamp(std::lround(sum[c] / sum[3]), 0L, 255L))
                                         : 0;
            }
            out[at + 3] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[3]), 0L, 255L));
        }
    }
    return Icon::from_rgba(out, width, height).value();
}

HICON icon_from_rgba(const Icon& icon) {
    const LONG width = static_cast<LONG>(icon.width());
    const LONG height = static_cast<LONG>(icon.height());
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = width;
    header.bV5Height = -height;  // rows from the top
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = GetDC(nullptr);
    HBITMAP color = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                     &bits, nullptr, 0);
    ReleaseDC(nullptr, screen);
    if (color == nullptr || bits == nullptr) {
        if (color != nullptr) {
            DeleteObject(color);
        }
        return nullptr;
    }
    // Icons take straight (not premultiplied) alpha, stored as BGRA.
    const auto& rgba = icon.rgba();
    auto* out = static_cast<std::uint8_t*>(bits);
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out[i] = rgba[i + 2];
        out[i + 1] = rgba[i + 1];
        out[i + 2] = rgba[i];
        out[i + 3] = rgba[i + 3];
    }
    // The mask is all zeros: the alpha channel decides.
    std::vector<std::uint8_t> mask_bits(static_cast<std::size_t>((width + 15) / 16 * 2 * height),
                                        0);
    HBITMAP mask = CreateBitmap(width, height, 1, 1, mask_bits.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = mask;
    info.hbmColor = color;
    HICON result = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
    DeleteObject(color);
    if (mask != nullptr) {
        DeleteObject(mask);
    }
    return result;
}

void show_error_dialog(HWND owner, const std::string& title, const std::string& instruction,
                       const std::string& content, const std::function<void(HWND)>& shown) {
    const std::wstring wide_title = wide_from_utf8(title);
    const std::wstring wide_instruction = wide_from_utf8(instruction);
    const std::wstring wide_content = wide_from_utf8(content);
    using Fn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    // Task dialogs come with version 6 of the common controls, which the executable's manifest
    // binds; without it, a message box says the same.
    if (auto dialog = system_function<Fn>(L"comctl32.dll", "TaskDialogIndirect")) {
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.hwndParent = owner;
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
        config.dwCommonButtons = TDCBF_CLOSE_BUTTON;
        config.pszWindowTitle = wide_title.c_str();
        config.pszMainIcon = TD_ERROR_ICON;
        config.pszMainInstruction = wide_instruction.c_str();
        config.pszContent = wide_content.c_str();
        config.pfCallback = [](HWND hwnd, UINT notification, WPARAM, LPARAM,
                               LONG_PTR data) -> HRESULT {
            const auto& tell = *reinterpret_cast<const std::function<void(HWND)>*>(data);
            if (tell && notification == TDN_CREATED) {
                tell(hwnd);
            } else if (tell && notification == TDN_DESTROYED) {
                tell(nullptr);
            }
            return S_OK;
        };
        config.lpCallbackData = reinterpret_cast<LONG_PTR>(&shown);
        if (SUCCEEDED(dialog(&config, nullptr, nullptr, nullptr))) {
            return;
        }
    }
    const std::wstring text = wide_instruction + L"\n\n" + wide_content;
    MessageBoxW(owner, text.c_str(), wide_title.c_str(), MB_OK | MB_ICONERROR);
}

// --- Win32Window --------------------------------------------------------------------------------

class Win32Window final : public NativeWindow {
public:
    Win32Window(Win32Backend& backend, const WindowSpec& spec, WindowSink& sink)
        : m_backend(backend),
          m_sink(sink),
          m_label(spec.settings.label),
          m_settings(spec.settings),
          m_first_page(spec.initial_url),
          m_spec(spec),
          m_shown(spec.initial_url),
          m_reloads(backend.options().reload_limits) {}

    ~Win32Window() override {
        destroy();
        m_backend.forget(this);
    }

    HWND hwnd() const { return m_hwnd; }
    const std::string& label() const { return m_label; }

    Result<void> create(const WindowSpec& spec) {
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
        SIZE inner = clamp(
            SIZE{physical_from_logical(s.width, dpi), physical_from_logical(s.height, dpi)}, dpi);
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
            inner = clamp(SIZE{physical_from_logical(s.width, actual),
                               physical_from_logical(s.height, actual)},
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
            if (auto made = create_webview(spec); !made) {
                return made;
            }
        }
        m_ready = true;
        return {};
    }

    // The window has been stored by its creator: show it as configured and load the first page.
    void start() {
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
    }

    // --- NativeWindow.
    Result<std::string> title() override {
        const int length = GetWindowTextLengthW(m_hwnd);
        std::wstring text(static_cast<std::size_t>(std::max(length, 0)) + 1, L'\0');
        const int got = GetWindowTextW(m_hwnd, text.data(), static_cast<int>(text.size()));
        text.resize(static_cast<std::size_t>(std::max(got, 0)));
        return utf8_from_wide(text);
    }
    Result<void> set_title(const std::string& title) override {
        if (!SetWindowTextW(m_hwnd, wide_from_utf8(title).c_str())) {
            return fail("the title cannot be set: " + system_error_text(GetLastError()));
        }
        return {};
    }
    Result<void> show() override {
        ShowWindow(m_hwnd, SW_SHOW);
        return {};
    }
    Result<void> hide() override {
        ShowWindow(m_hwnd, SW_HIDE);
        return {};
    }
    Result<void> focus() override {
        if (IsWindowVisible(m_hwnd) && !IsIconic(m_hwnd)) {
            SetForegroundWindow(m_hwnd);
            SetActiveWindow(m_hwnd);
        }
        return {};
    }
    Result<void> minimize() override {
        ShowWindow(m_hwnd, SW_MINIMIZE);
        return {};
    }
    Result<void> unminimize() override {
        if (IsIconic(m_hwnd)) {
            ShowWindow(m_hwnd, SW_RESTORE);
        }
        return {};
    }
    Result<void> maximize() override {
        ShowWindow(m_hwnd, SW_MAXIMIZE);
        return {};
    }
    Result<void> unmaximize() override {
        if (IsZoomed(m_hwnd)) {
            ShowWindow(m_hwnd, SW_RESTORE);
        }
        return {};
    }
    Result<bool> is_visible() override { return IsWindowVisible(m_hwnd) != FALSE; }
    Result<bool> is_minimized() override { return IsIconic(m_hwnd) != FALSE; }
    Result<bool> is_maximized() override { return IsZoomed(m_hwnd) != FALSE; }
    Result<bool> is_focused() override { return m_focused; }
    Result<bool> is_decorated() override { return m_decorated; }
    Result<bool> is_fullscreen() override { return m_fullscreen; }
    Result<double> scale_factor() override {
        return static_cast<double>(window_dpi(m_hwnd)) / kDefaultDpi;
    }
    Result<PhysicalSize> inner_size() override {
        RECT client{};
        if (!GetClientRect(m_hwnd, &client)) {
            return fail("the window's size cannot be read: " + system_error_text(GetLastError()));
        }
        return PhysicalSize{static_cast<std::uint32_t>(std::max<LONG>(client.right, 0)),
                            static_cast<std::uint32_t>(std::max<LONG>(client.bottom, 0))};
    }
    Result<void> set_inner_size(PhysicalSize size) override {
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
    Result<PhysicalPosition> outer_position() override {
        RECT rect{};
        if (!GetWindowRect(m_hwnd, &rect)) {
            return fail("the window's position cannot be read: " +
                        system_error_text(GetLastError()));
        }
        return PhysicalPosition{rect.left, rect.top};
    }
    Result<void> set_outer_position(PhysicalPosition position) override {
        if (!SetWindowPos(m_hwnd, nullptr, position.x, position.y, 0, 0,
                          SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE)) {
            return fail("the window cannot be moved: " + system_error_text(GetLastError()));
        }
        return {};
    }
    Result<PhysicalSize> outer_size() override {
        RECT rect{};
        if (!GetWindowRect(m_hwnd, &rect)) {
            return fail("the window's size cannot be read: " + system_error_text(GetLastError()));
        }
        return PhysicalSize{static_cast<std::uint32_t>(std::max<LONG>(rect.right - rect.left, 0)),
                            static_cast<std::uint32_t>(std::max<LONG>(rect.bottom - rect.top, 0))};
    }
    Result<std::vector<WorkArea>> work_areas() override {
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
    Result<std::string> url() override {
        if (!m_webview) {
            return fail(kNoWebview);
        }
        LPWSTR source = nullptr;
        if (HRESULT hr = m_webview->get_Source(&source); FAILED(hr)) {
            return fail("the web view's URL cannot be read: " +
                        native_error_text(native_error(hr)));
        }
        return take_engine_string(source);
    }
    Result<void> navigate(const url::Url& target) override {
        if (!m_webview) {
            return fail(kNoWebview);
        }
        if (HRESULT hr = m_webview->Navigate(wide_from_utf8(target.href()).c_str()); FAILED(hr)) {
            return fail("the web view cannot navigate: " + native_error_text(native_error(hr)));
        }
        return {};
    }
    Result<void> with_native_webview(const std::function<void(NativeWebview&)>& routine) override {
        if (!m_controller) {
            return fail(kNoWebview);
        }
        // Runs once: what it registers on the web view is carried to every web view made anew.
        Controller controller(m_completed);
        routine(controller);
        return {};
    }
    Result<void> set_menu(const std::optional<Menu>& menu) override {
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
    void destroy() override {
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

    // Closes the web view and lets go of every WebView2 object of the window; the native window
    // stays. Needs the thread's COM apartment.
    void release_webview() {
        if (m_controller) {
            m_controller->Close();
        }
        m_completed->detach();
        m_webview.reset();
        m_controller.reset();
        m_environment.reset();
        m_webview_visible.reset();
    }

    // A process behind the web view `failed` ended or hangs (from the loop, after the web view's
    // handler has returned).
    void process_failed(const ProcessFailedReport& report, const ComPtr<ICoreWebView2>& failed);
    // The processes of the browser behind `environment` are all gone.
    void browser_exited(const ComPtr<ICoreWebView2Environment>& environment);

    void menu_item_changed(const MenuItem& item) {
        HMENU bar = m_hwnd != nullptr ? GetMenu(m_hwnd) : nullptr;
        if (bar != nullptr && m_commands.refresh(bar, item)) {
            DrawMenuBar(m_hwnd);
        }
    }

    static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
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

private:
    static constexpr const char* kNoWebview = "the window has no web view";

    Result<void> register_class(const std::wstring& name) {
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
            return fail("the window class cannot be registered: " +
                        system_error_text(GetLastError()));
        }
        return {};
    }

    // An inner size within the configured limits, at `dpi`.
    SIZE clamp(SIZE inner, UINT dpi) const {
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

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_CLOSE:
                if (m_closable && m_ready) {
                    m_sink.close_requested();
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
                        SIZE{m_settings.max_width
                                 ? physical_from_logical(*m_settings.max_width, dpi)
                                 : limits->ptMaxTrackSize.x,
                             m_settings.max_height
                                 ? physical_from_logical(*m_settings.max_height, dpi)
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

    Result<void> create_webview(const WindowSpec& spec);
    Result<void> configure_webview(const WindowSpec& spec);
    // An attempt to make the web view anew after its browser process ended.
    void recreate();
    // Tasks for this window, from the loop: dropped when the window is gone by then.
    void post_for_window(std::chrono::milliseconds delay, std::function<void(Win32Window&)> task);

    void sync_webview_visibility() {
        if (!m_controller) {
            return;
        }
        const bool visible = IsWindowVisible(m_hwnd) != FALSE && IsIconic(m_hwnd) == FALSE;
        if (m_webview_visible != visible) {
            m_webview_visible = visible;
            m_controller->put_IsVisible(visible ? TRUE : FALSE);
        }
    }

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
    // When the page reloads after its render process failed.
    ReloadRule m_reloads;
    // The zoom factor the web view was last at (the user's Ctrl and wheel), for one made anew.
    std::optional<double> m_zoom;
    // Making the web view anew after its browser process ended: the attempts that failed so far,
    // whether another is scheduled (any earlier schedule is void once `m_recreations` moved on),
    // what the exit said (for the first attempt's report), and the environment of the browser
    // that ended, until its processes are all gone.
    std::size_t m_failed_recreations = 0;
    bool m_recreate_scheduled = false;
    std::uint64_t m_recreations = 0;
    WindowEvent::Details m_exit_details;
    ComPtr<ICoreWebView2Environment> m_exited_environment;
    // Goes with the window: a routine that let the loop run checks that it is still there.
    const std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::optional<bool> m_webview_visible;
    HWND m_hwnd = nullptr;
    HICON m_icon = nullptr;
    bool m_ready = false;
    bool m_focused = false;
    bool m_decorated = true;
    bool m_fullscreen = false;
    bool m_closable = true;
    MenuCommands m_commands;
    ComPtr<ICoreWebView2Environment> m_environment;
    ComPtr<ICoreWebView2Controller> m_controller;
    ComPtr<ICoreWebView2> m_webview;
};

namespace {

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

std::string seconds_text(std::chrono::milliseconds deadline) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
}

}  // namespace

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
    if (!m_backend.wait_for([&] { return environment_made->done; }, deadline)) {
        return fail("the WebView2 runtime did not start within " + seconds_text(deadline) +
                    " seconds");
    }
    if (FAILED(environment_made->result) || !environment_made->environment) {
        return fail("the WebView2 runtime cannot be started: " +
                    native_error_text(native_error(environment_made->result)));
    }
    m_environment = environment_made->environment;
    // When the browser behind it ends, its processes may hold the data folder for a moment: a new
    // environment made then can fail, and is tried again once they are all gone.
    if (auto environment5 =
            m_environment.query<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5)) {
        // The environment may outlive the window: the handler knows the window by its name.
        auto on_exited =
            Handler<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                    ICoreWebView2BrowserProcessExitedEventArgs*>::
                make(IID_ICoreWebView2BrowserProcessExitedEventHandler,
                     [backend = &m_backend, label = m_label, hwnd = m_hwnd](
                         ICoreWebView2Environment* sender,
                         ICoreWebView2BrowserProcessExitedEventArgs*) {
                         backend->post([backend, label, hwnd,
                                        exited = ComPtr<ICoreWebView2Environment>::share(sender)] {
                             if (Win32Window* window = backend->window_of(label, hwnd)) {
                                 window->browser_exited(exited);
                             }
                         });
                         return S_OK;
                     });
        EventRegistrationToken token{};
        (void)environment5->add_BrowserProcessExited(on_exited.get(), &token);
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
    if (HRESULT hr = m_environment->CreateCoreWebView2Controller(m_hwnd, on_controller.get());
        FAILED(hr)) {
        return fail("the web view cannot be created: " + native_error_text(native_error(hr)));
    }
    if (!m_backend.wait_for([&] { return controller_made->done; }, deadline)) {
        return fail("the web view was not created within " + seconds_text(deadline) + " seconds");
    }
    if (FAILED(controller_made->result) || !controller_made->controller) {
        return fail("the web view cannot be created: " +
                    native_error_text(native_error(controller_made->result)));
    }
    m_controller = controller_made->controller;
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
    ICoreWebView2Environment* environment = m_environment.get();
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
    // (or made anew) is dealt with once it is there.
    auto on_failed = Handler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                             ICoreWebView2ProcessFailedEventArgs*>::
        make(IID_ICoreWebView2ProcessFailedEventHandler,
             [this](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
                 auto report = read_process_failed(args);
                 if (!report) {
                     return S_OK;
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
    if (!m_backend.wait_for([&] { return *added == scripts.size(); }, deadline)) {
        return fail("the page scripts were not added within " + seconds_text(deadline) +
                    " seconds");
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
                 }
                 return S_OK;
             });
    if (HRESULT hr = m_webview->add_SourceChanged(on_source.get(), &token); FAILED(hr)) {
        return failed("the page source cannot be followed", hr);
    }
    // A completed navigation ends an episode of a render process that does not answer.
    auto on_completed = Handler<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                ICoreWebView2NavigationCompletedEventArgs*>::
        make(IID_ICoreWebView2NavigationCompletedEventHandler,
             [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                 m_reloads.answered();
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
    backend->post_after(delay, [backend, label = m_label, hwnd = m_hwnd, task = std::move(task)] {
        if (Win32Window* window = backend->window_of(label, hwnd)) {
            task(*window);
        }
    });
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
            m_exited_environment = m_environment;
            release_webview();
            m_failed_recreations = 0;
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

void Win32Window::recreate() {
    ++m_recreations;  // a schedule still pending is void
    m_recreate_scheduled = false;
    // As while the window was first made, no sink call (a close among them) until the web view
    // is there: the nested waits below dispatch the window's messages.
    m_ready = false;
    auto made = create_webview(m_spec);
    m_ready = true;
    if (!made && m_backend.m_quit.load()) {
        // The exit ended the wait (the end of the session, a termination request): nothing
        // failed that could be reported or tried again, the application is ending.
        release_webview();
        return;
    }
    WindowEvent::Details details = std::exchange(m_exit_details, {});
    std::weak_ptr<bool> alive = m_alive;
    if (made) {
        m_exited_environment.reset();
        m_failed_recreations = 0;
        if (m_zoom && *m_zoom != 1.0) {
            (void)m_controller->put_ZoomFactor(*m_zoom);
        }
        if (GetForegroundWindow() == m_hwnd) {
            (void)m_controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        }
        (void)m_webview->Navigate(wide_from_utf8(m_shown.href()).c_str());
        m_sink.window_event(
            WindowEvent::web_process_failed("browser-process-exited", "recreate", details));
        return;
    }
    release_webview();
    details.emplace_back("error", made.error());
    const auto& delays = m_backend.options().recreate_delays;
    const bool again = m_failed_recreations < delays.size();
    if (again) {
        m_recreate_scheduled = true;
        post_for_window(delays[m_failed_recreations++],
                        [round = m_recreations](Win32Window& window) {
                            if (window.m_recreate_scheduled && window.m_recreations == round) {
                                window.recreate();
                            }
                        });
    }
    m_sink.window_event(
        WindowEvent::web_process_failed("browser-process-exited", "recreate-failed", details));
    if (again || alive.expired() || m_hwnd == nullptr || !m_backend.options().error_dialogs) {
        return;
    }
    // No more attempts: the error as when the window was first made. The loop's work goes on
    // meanwhile (the host keeps running), and the dialog goes when the loop is asked to quit.
    Win32Backend& backend = m_backend;
    HWND owner = m_hwnd;
    const std::string title = m_spec.settings.title.value_or("");
    HWND shown_dialog = nullptr;
    show_error_dialog(owner, title, kNoWebviewInstruction, made.error(),
                      [&backend, &shown_dialog](HWND dialog) {
                          if (dialog != nullptr) {
                              shown_dialog = dialog;
                              backend.m_dialogs.insert(dialog);
                          } else {
                              backend.m_dialogs.erase(shown_dialog);
                          }
                      });
    backend.m_dialogs.erase(shown_dialog);
}

void Win32Window::browser_exited(const ComPtr<ICoreWebView2Environment>& environment) {
    if (!m_exited_environment || !same_object(m_exited_environment.get(), environment.get())) {
        return;
    }
    m_exited_environment.reset();
    // Its data folder is free now: an attempt waiting for its delay need not wait longer.
    if (m_recreate_scheduled && !m_webview) {
        recreate();
    }
}

// --- Win32Tray ----------------------------------------------------------------------------------

class Win32Tray final : public NativeTray {
public:
    Win32Tray(Win32Backend& backend, TrayIcon tray, UINT number)
        : m_backend(backend), m_tray(std::move(tray)), m_number(number) {}

    ~Win32Tray() override {
        if (m_added) {
            NOTIFYICONDATAW data = base();
            Shell_NotifyIconW(NIM_DELETE, &data);
        }
        if (m_icon != nullptr) {
            DestroyIcon(m_icon);
        }
        m_backend.forget(this);
    }

    const TrayIcon& handle() const { return m_tray; }

    Result<void> update() override {
        if (!m_tray.is_visible().value_or(true)) {
            if (m_added) {
                NOTIFYICONDATAW data = base();
                Shell_NotifyIconW(NIM_DELETE, &data);
                m_added = false;
            }
            return {};
        }
        NOTIFYICONDATAW data = base();
        data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        data.uCallbackMessage = Win32Backend::kTrayMessage;
        HICON icon = nullptr;
        if (auto image = m_tray.icon().value_or(std::nullopt)) {
            // At the small-icon size of the taskbar's monitor: the notification area would scale
            // it itself, without regard for its alpha.
            const UINT dpi =
                m_backend.options().taskbar_dpi ? m_backend.options().taskbar_dpi() : taskbar_dpi();
            const auto side = [dpi](int metric) {
                return static_cast<std::uint32_t>(std::max(system_metric_for_dpi(metric, dpi), 1));
            };
            icon = icon_from_rgba(resized_icon(*image, side(SM_CXSMICON), side(SM_CYSMICON)));
        }
        data.hIcon =
            icon != nullptr ? icon : LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
        // The tooltip holds at most 127 UTF-16 units; a pair is never cut in half.
        std::wstring tip = wide_from_utf8(m_tray.tooltip().value_or(std::nullopt).value_or(""));
        const std::size_t room = std::size(data.szTip) - 1;
        if (tip.size() > room) {
            tip.resize(room);
            if (IS_HIGH_SURROGATE(tip.back())) {
                tip.pop_back();
            }
        }
        std::copy(tip.begin(), tip.end(), data.szTip);
        data.szTip[tip.size()] = L'\0';

        bool shown = false;
        if (m_added) {
            shown = Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
        } else if (Shell_NotifyIconW(NIM_ADD, &data) || Shell_NotifyIconW(NIM_MODIFY, &data)) {
            // (Modified where it is there still: the taskbar announces itself again after a change
            // of its DPI, too.)
            shown = true;
            m_added = true;
            data.uVersion = NOTIFYICON_VERSION_4;
            Shell_NotifyIconW(NIM_SETVERSION, &data);
        }
        if (!shown) {
            if (icon != nullptr) {
                DestroyIcon(icon);
            }
            return fail("the tray icon cannot be shown in the notification area");
        }
        if (m_icon != nullptr) {
            DestroyIcon(m_icon);
        }
        m_icon = icon;
        return {};
    }

    HICON icon() const { return m_icon; }

    // The taskbar came back (Explorer restarted): the icon is added anew.
    void add_again() {
        m_added = false;
        (void)update();
    }

private:
    NOTIFYICONDATAW base() const {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = m_backend.message_window();
        data.uID = m_number;
        return data;
    }

    Win32Backend& m_backend;
    TrayIcon m_tray;
    const UINT m_number;
    bool m_added = false;
    HICON m_icon = nullptr;
};

// --- Win32Backend -------------------------------------------------------------------------------

Win32Backend::Win32Backend(Win32Options options)
    : m_options(std::move(options)), m_main_thread(std::this_thread::get_id()) {
    make_process_dpi_aware();
}

Win32Backend::~Win32Backend() {
    close();
    if (HWND window = m_message_window.load(); window != nullptr) {
        ConsoleLink& link = console_link();
        std::lock_guard lock(link.mutex);
        if (link.window == window) {
            link.window = nullptr;
            link.running = false;
            link.changed.notify_all();
        }
    }
    if (HWND window = m_message_window.load(); window != nullptr && is_main_thread()) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        DestroyWindow(window);
    }
}

void Win32Backend::attach(AppSink& sink) {
    m_sink = &sink;
}

Result<void> Win32Backend::ensure_message_window() {
    if (m_message_window.load() != nullptr) {
        return {};
    }
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (!GetClassInfoExW(this_module(), kLoopClass, &existing)) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Win32Backend::message_procedure;
        wc.hInstance = this_module();
        wc.lpszClassName = kLoopClass;
        if (RegisterClassExW(&wc) == 0) {
            return fail("the event loop's window class cannot be registered: " +
                        system_error_text(GetLastError()));
        }
    }
    // A top-level window, never shown: message-only windows get no broadcasts (TaskbarCreated)
    // and cannot own a tray menu.
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, kLoopClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, this_module(), this);
    if (window == nullptr) {
        return fail("the event loop's window cannot be created: " +
                    system_error_text(GetLastError()));
    }
    m_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    m_message_window.store(window);
    return {};
}

LRESULT CALLBACK Win32Backend::message_procedure(HWND hwnd, UINT message, WPARAM wparam,
                                                 LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    try {
        return self->handle_message(hwnd, message, wparam, lparam);
    } catch (...) {
        keep_escaped_exception(std::current_exception());
        self->m_quit = true;
        return 0;
    }
}

LRESULT Win32Backend::handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kWakeMessage || (message == WM_TIMER && wparam == kTimerId)) {
        serve_work();
        return 0;
    }
    if (message == kTrayMessage) {
        // Version 4: the event in the low word, the icon's number in the high word, the anchor
        // point in wparam.
        POINT at{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))};
        tray_event(HIWORD(lparam), LOWORD(lparam), at);
        return 0;
    }
    if (message == kConsoleMessage) {
        if (wparam == CTRL_CLOSE_EVENT) {
            // The process ends as soon as the handler returns, as at the end of the session.
            end_session();
            ConsoleLink& link = console_link();
            std::lock_guard lock(link.mutex);
            ++link.exits;
            link.changed.notify_all();
        } else {
            quit_for_termination();
        }
        return 0;
    }
    if (message == WM_CLOSE) {
        // Only someone asking the program to end closes the hidden window (`taskkill` without
        // /F): a termination request; the window stays for the loop.
        quit_for_termination();
        return 0;
    }
    if (message == WM_QUERYENDSESSION) {
        // The session may end (logoff, shutdown, an installer's restart manager): agreed; the
        // work waits for WM_ENDSESSION, as the session may still go on.
        return TRUE;
    }
    if (message == WM_ENDSESSION) {
        if (wparam != FALSE) {
            end_session();
        }
        return 0;
    }
    if (message == m_taskbar_created && m_taskbar_created != 0) {
        const auto trays = m_trays;
        for (const auto& [number, tray] : trays) {
            tray->add_again();
        }
        return 0;
    }
    if (message == WM_DPICHANGED || message == WM_SETTINGCHANGE || message == WM_DISPLAYCHANGE) {
        // The taskbar's DPI or the icon metrics may have changed: the icons are made again.
        refresh_trays();
        if (message == WM_DPICHANGED) {
            return 0;  // the hidden window keeps its size
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void Win32Backend::wake() {
    HWND window = m_message_window.load();
    {
        std::lock_guard lock(m_mutex);
        if (m_woken || m_closed || window == nullptr) {
            return;
        }
        m_woken = true;
    }
    if (!PostMessageW(window, kWakeMessage, 0, 0)) {
        std::lock_guard lock(m_mutex);
        m_woken = false;
    }
}

bool Win32Backend::post(Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        m_tasks.push_back(std::move(task));
    }
    wake();
    return true;
}

bool Win32Backend::post_after(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        m_timers.push(
            Timer{std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0)),
                  ++m_sequence, std::move(task)});
    }
    // The main thread arms the window's timer.
    wake();
    return true;
}

void Win32Backend::serve_work() {
    if (m_holding_work > 0) {
        m_missed_work = true;
        return;
    }
    std::size_t budget = 0;
    {
        std::lock_guard lock(m_mutex);
        m_woken = false;
        budget = m_tasks.size();
    }
    // The tasks queued so far and the timers due, then back to the window messages.
    while (!m_quit.load()) {
        Task task;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed) {
                return;
            }
            if (!m_timers.empty() && m_timers.top().due <= std::chrono::steady_clock::now()) {
                task = std::move(const_cast<Timer&>(m_timers.top()).task);
                m_timers.pop();
            } else if (budget > 0 && !m_tasks.empty()) {
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
                --budget;
            } else {
                break;
            }
        }
        task();
    }
    bool more = false;
    {
        std::lock_guard lock(m_mutex);
        more = !m_tasks.empty();
    }
    if (more) {
        wake();
    }
    arm_timer();
}

void Win32Backend::arm_timer() {
    HWND window = m_message_window.load();
    if (window == nullptr) {
        return;
    }
    std::optional<std::chrono::steady_clock::time_point> next;
    {
        std::lock_guard lock(m_mutex);
        if (!m_timers.empty() && !m_closed) {
            next = m_timers.top().due;
        }
    }
    if (!next) {
        KillTimer(window, kTimerId);
        return;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*next - std::chrono::steady_clock::now());
    const auto ms = std::clamp<long long>(left.count(), USER_TIMER_MINIMUM, 0x7FFFFFFF);
    SetTimer(window, kTimerId, static_cast<UINT>(ms), nullptr);
}

bool Win32Backend::wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    ++m_holding_work;
    const auto end = std::chrono::steady_clock::now() + deadline;
    bool result = false;
    for (;;) {
        if (done()) {
            result = true;
            break;
        }
        if (m_quit.load()) {
            break;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        MsgWaitForMultipleObjectsEx(
            0, nullptr, static_cast<DWORD>(std::min<long long>(left.count(), 0x7FFFFFFF)),
            QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg;
        bool quit_seen = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                quit_seen = true;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            if (done()) {
                break;
            }
        }
        if (quit_seen) {
            break;
        }
    }
    --m_holding_work;
    if (m_holding_work == 0 && std::exchange(m_missed_work, false)) {
        {
            std::lock_guard lock(m_mutex);
            m_woken = false;
        }
        wake();
        arm_timer();
    }
    return result;
}

void Win32Backend::end_session() {
    // The process may be ended as soon as this message is answered, and no console control
    // handler is called for a program with windows: the application exits now, with code 0, and
    // its exit handling (the engine stopped and waited for) is done before the answer, inside a
    // nested wait too (a window waiting for its web view, an error dialog), which then gives up.
    if (m_sink != nullptr) {
        m_sink->session_ending();
    }
}

void Win32Backend::release_webviews() {
    const auto windows = m_windows;
    for (const auto& [label, window] : windows) {
        window->release_webview();
    }
}

void Win32Backend::quit_for_termination() {
    if (m_on_terminate) {
        m_on_terminate();
    }
}

void Win32Backend::run(const std::function<void()>& started,
                       const std::function<void()>& on_terminate) {
    m_main_thread = std::this_thread::get_id();
    // WebView2 needs a single-threaded apartment on its thread before the environment exists.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    struct Cleanup {
        Win32Backend* self;
        HRESULT com;
        ~Cleanup() {
            self->close();
            // The web views go while the apartment is still there: their objects must be
            // released before COM is uninitialised, and Close() may need messages of the loop.
            // The native windows stay for the application's exit handling.
            self->release_webviews();
            MSG msg;
            for (int i = 0; i < 1000 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
                if (msg.message == WM_QUIT) {
                    PostQuitMessage(static_cast<int>(msg.wParam));
                    break;
                }
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            {
                // The console's close waits on for this loop's exit, which is under way.
                ConsoleLink& link = console_link();
                std::lock_guard lock(link.mutex);
                if (link.window == self->m_message_window.load()) {
                    link.running = false;
                }
            }
            self->m_on_terminate = nullptr;
            if (SUCCEEDED(com)) {
                CoUninitialize();
            }
        }
    } cleanup{this, com};
    if (auto made = ensure_message_window(); !made) {
        panic(made.error());
    }
    m_on_terminate = on_terminate;
    {
        ConsoleLink& link = console_link();
        std::lock_guard lock(link.mutex);
        if (link.window == nullptr || !link.running) {
            link.window = m_message_window.load();
            link.running = true;
            link.patience = m_options.console_close_patience;
            link.changed.notify_all();
        }
    }
    static std::once_flag console_handler;
    std::call_once(console_handler, [] { SetConsoleCtrlHandler(console_control, TRUE); });
    m_quit = false;
    // A request that came before the loop: the application ends before it starts.
    if (platform::take_early_termination_request()) {
        on_terminate();
    }
    started();
    if (auto error = take_escaped_exception()) {
        std::rethrow_exception(error);
    }
    {
        std::lock_guard lock(m_mutex);
        m_woken = false;
    }
    wake();
    arm_timer();
    MSG msg;
    while (!m_quit.load()) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0 || got == -1) {
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (auto error = take_escaped_exception()) {
            std::rethrow_exception(error);
        }
    }
}

void Win32Backend::quit() {
    m_quit = true;
    for (HWND dialog : m_dialogs) {
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    }
    if (HWND window = m_message_window.load(); window != nullptr) {
        PostMessageW(window, WM_NULL, 0, 0);
    }
}

void Win32Backend::close() {
    std::deque<Task> tasks;
    std::priority_queue<Timer, std::vector<Timer>, Later> timers;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        tasks.swap(m_tasks);
        timers.swap(m_timers);
    }
    // Dropped outside the lock: a task's captures may post again (and be refused).
}

Result<std::unique_ptr<NativeWindow>> Win32Backend::create_window(const WindowSpec& spec,
                                                                  WindowSink& sink) {
    if (auto made = ensure_message_window(); !made) {
        return fail(made.error());
    }
    auto window = std::make_unique<Win32Window>(*this, spec, sink);
    if (auto made = window->create(spec); !made) {
        window.reset();
        // A wait that the exit ended (the end of the session, a termination request) is no
        // failure to show: the application is ending.
        if (m_quit.load()) {
            return fail("the window `" + spec.settings.label +
                        "` was not opened: the application is ending");
        }
        if (m_options.error_dialogs) {
            ++m_holding_work;
            show_error_dialog(nullptr, spec.settings.title.value_or(""), kNoWebviewInstruction,
                              made.error());
            --m_holding_work;
            if (m_holding_work == 0 && std::exchange(m_missed_work, false)) {
                {
                    std::lock_guard lock(m_mutex);
                    m_woken = false;
                }
                wake();
            }
        }
        return fail(made.error());
    }
    m_windows[spec.settings.label] = window.get();
    // Shown and sent to its first page once the loop is back, after its creator has stored it.
    HWND hwnd = window->hwnd();
    post([this, label = spec.settings.label, hwnd] {
        if (Win32Window* made = window_of(label, hwnd)) {
            made->start();
        }
    });
    return std::unique_ptr<NativeWindow>(std::move(window));
}

Result<std::unique_ptr<NativeTray>> Win32Backend::create_tray(const TrayIcon& tray) {
    if (auto made = ensure_message_window(); !made) {
        return fail(made.error());
    }
    const UINT number = m_next_tray++;
    auto native = std::make_unique<Win32Tray>(*this, tray, number);
    m_trays[number] = native.get();
    if (auto shown = native->update(); !shown) {
        return fail(shown.error());
    }
    return std::unique_ptr<NativeTray>(std::move(native));
}

void Win32Backend::menu_item_changed(const MenuItem& item) {
    for (const auto& [label, window] : m_windows) {
        window->menu_item_changed(item);
    }
    // Tray menus are made from the model each time they open.
}

void Win32Backend::tray_event(UINT number, UINT event, POINT at) {
    auto it = m_trays.find(number);
    if (it == m_trays.end()) {
        return;
    }
    const TrayIcon tray = it->second->handle();
    bool open = false;
    if (event == WM_CONTEXTMENU) {
        open = true;
    } else if (event == NIN_SELECT || event == NIN_KEYSELECT) {
        open = tray.shows_menu_on_left_click().value_or(false);
    }
    auto menu = tray.menu().value_or(std::nullopt);
    if (!open || !menu) {
        return;
    }
    auto items = menu->items();
    if (!items) {
        return;
    }
    HMENU popup = CreatePopupMenu();
    if (popup == nullptr) {
        return;
    }
    MenuCommands commands;
    commands.append(popup, *items);
    HWND owner = m_message_window.load();
    // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
    SetForegroundWindow(owner);
    UINT picked = 0;
    if (m_options.track_popup) {
        picked = m_options.track_popup(popup, owner, at);
    } else {
        picked = static_cast<UINT>(TrackPopupMenuEx(
            popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, owner, nullptr));
    }
    PostMessageW(owner, WM_NULL, 0, 0);
    DestroyMenu(popup);
    if (const std::string* id = commands.id_of(picked)) {
        m_sink->menu_activated(*id);
    }
}

Win32Window* Win32Backend::window_of(const std::string& label, HWND hwnd) const {
    auto it = m_windows.find(label);
    return it != m_windows.end() && it->second->hwnd() == hwnd ? it->second : nullptr;
}

void Win32Backend::refresh_trays() {
    const auto trays = m_trays;
    for (const auto& [number, tray] : trays) {
        (void)tray->update();
    }
}

void Win32Backend::forget(Win32Window* window) {
    std::erase_if(m_windows, [window](const auto& entry) { return entry.second == window; });
}

void Win32Backend::forget(Win32Tray* tray) {
    std::erase_if(m_trays, [tray](const auto& entry) { return entry.second == tray; });
}

HWND Win32Backend::window_handle(const std::string& label) const {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second->hwnd();
}

HICON Win32Backend::tray_icon(const std::string& id) const {
    for (const auto& [number, tray] : m_trays) {
        if (tray->handle().id() == id) {
            return tray->icon();
        }
    }
    return nullptr;
}

std::optional<UINT> Win32Backend::tray_number(const std::string& id) const {
    for (const auto& [number, tray] : m_trays) {
        if (tray->handle().id() == id) {
            return number;
        }
    }
    return std::nullopt;
}

}  // namespace kelvo::shell::win32

namespace kelvo::shell {

Result<std::shared_ptr<Backend>> make_default_backend() {
    return std::shared_ptr<Backend>(std::make_shared<win32::Win32Backend>());
}

}  // namespace kelvo::shell
