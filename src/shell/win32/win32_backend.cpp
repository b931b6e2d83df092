#include "shell/win32/win32_backend.h"

#include <algorithm>
#include <condition_variable>
#include <utility>

#include "base/panic.h"
#include "platform/termination.h"
#include "platform/win32/text_win32.h"
#include "shell/default_backend.h"
#include "shell/menu.h"
#include "shell/tray.h"
#include "shell/win32/webview2.h"
#include "shell/win32/win32_menu.h"
#include "shell/win32/win32_tray.h"
#include "shell/win32/win32_window.h"

namespace kelvo::shell::win32 {

using platform::win32::system_error_text;

namespace {

constexpr UINT kWakeMessage = WM_APP + 1;
// An exit request was queued: run from a nested wait too.
constexpr UINT kExitMessage = WM_APP + 3;
// A console control event for the loop (its number in wparam).
constexpr UINT kConsoleMessage = WM_APP + 16;
constexpr UINT_PTR kTimerId = 1;
constexpr wchar_t kLoopClass[] = L"KelvoShellLoop";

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
    if (message == kExitMessage) {
        // The loop runs the request in its turn, a nested wait at once: the exit ends the wait
        // (a window waiting for its web view), and the application ends in order from the loop.
        std::deque<Task> requests;
        {
            std::lock_guard lock(m_mutex);
            requests.swap(m_exit_requests);
        }
        if (m_holding_work > 0) {
            for (auto& request : requests) {
                request();
            }
        }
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

bool Win32Backend::post_exit(Task task) {
    // Two copies of one request, in the loop's queue and for a nested wait: the first to come
    // runs it.
    auto once = std::make_shared<Task>(std::move(task));
    Task request = [once] {
        if (Task pending = std::exchange(*once, nullptr)) {
            pending();
        }
    };
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        m_tasks.push_back(request);
        m_exit_requests.push_back(std::move(request));
    }
    wake();
    // Its own message: a nested wait holds the loop's wake-up back.
    if (HWND window = m_message_window.load(); window != nullptr) {
        PostMessageW(window, kExitMessage, 0, 0);
    }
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
    std::deque<Task> exit_requests;
    std::priority_queue<Timer, std::vector<Timer>, Later> timers;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        tasks.swap(m_tasks);
        exit_requests.swap(m_exit_requests);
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
            show_error(nullptr, spec.settings.title.value_or(""), made.error());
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

void Win32Backend::show_error(HWND owner, const std::string& title, const std::string& error) {
    HWND shown = nullptr;
    show_error_dialog(owner, title, kNoWebviewInstruction, error, [this, &shown](HWND dialog) {
        if (dialog != nullptr) {
            shown = dialog;
            m_dialogs.insert(dialog);
        } else {
            m_dialogs.erase(shown);
        }
    });
    m_dialogs.erase(shown);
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
