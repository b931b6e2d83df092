// The Win32 backend: native windows whose web view is Microsoft Edge WebView2, menu bars, tray
// icons and the event loop of the main thread.
//
// Event loop: the thread that runs it owns a hidden top-level window (never shown) that carries
// the loop's own messages: work posted from any thread goes into a queue and one message wakes the
// window, so that system modal loops (menus, dialogs, moving a window) keep serving it; timers are
// the window's timer. The hidden window also receives the tray icons' messages and the
// taskbar's "TaskbarCreated", upon which the icons are added again.
//
// Windows, their web views and their recovery: win32_window.h. Tray icons: win32_tray.h.
//
// An exit request (`AppHandle::exit`: the tray's or a menu's Quit) runs in its turn among the
// loop's work, and also from inside a nested wait, which it ends.
//
// The end of the session (WM_ENDSESSION: logoff, shutdown, an installer's restart manager) is an
// exit with code 0 whose exit handling is done before the message is answered, also while a
// window waits for its web view. The console's Ctrl+C and Ctrl+Break, and a WM_CLOSE of the hidden
// window (`taskkill` without /F), ask for the exit; the console's close (after which the system
// ends the process) is answered once the exit has been handled.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "shell/recreate_rule.h"
#include "shell/reload_rule.h"
#include "shell/win32/win32_support.h"

// The SDK's interfaces, as WebView2.h declares them.
struct ICoreWebView2EnvironmentOptions;
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;

namespace kelvo::shell::win32 {

// The console control handler of the event loop (the system calls it on a thread of its own):
// Ctrl+C, Ctrl+Break and the console's close go to the running loop as termination requests, and
// a close returns once the loop has handled the exit or its patience has run out. FALSE, for the
// next handler, when no loop runs.
BOOL WINAPI console_control(DWORD event);

struct Win32Options {
    // Whether windows get a web view. Without one a window is the native window alone (its
    // web-view operations fail); tests of the window itself use that.
    bool web_views = true;
    // Whether a web view that cannot be created is shown to the user in an error dialog.
    bool error_dialogs = true;
    // The loader's path; by default WebView2Loader.dll in the executable's folder.
    std::optional<std::filesystem::path> loader_path;
    // Makes a web view's environment as the loader's `CreateCoreWebView2EnvironmentWithOptions`
    // does (browser folder, data folder, options, completion handler); by default the loader's
    // own, which tests replace with fakes of the SDK's objects.
    std::function<HRESULT(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*)>
        create_environment;
    // How long a window waits for the engine's environment and controller.
    std::chrono::milliseconds engine_deadline{std::chrono::minutes(2)};
    // How long the console's close event waits for the exit to be handled before it lets the
    // system end the process (which waits about 5 s for it).
    std::chrono::milliseconds console_close_patience{std::chrono::seconds(4)};
    // Shows a tray menu at a point of the screen and returns the command picked (0 for none);
    // by default `TrackPopupMenuEx`.
    std::function<UINT(HMENU menu, HWND owner, POINT at)> track_popup;
    // When a web view cannot be made anew after its browser process ended, the next attempts
    // come after these delays (and at once when the old browser's processes are all gone); after
    // the last, the window shows the error as when it was first made.
    std::vector<std::chrono::milliseconds> recreate_delays{
        std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
        std::chrono::seconds(8), std::chrono::seconds(16)};
    // How many browser exits a minute are met with a new web view at once; after more, the next
    // waits until the oldest leaves the minute.
    RecreateRule::Limits recreate_limits;
    // When a page whose render process ended or stopped answering is reloaded.
    ReloadRule::Limits reload_limits;
    // The DPI of the monitor the taskbar is on, which sizes the tray icons; by default the
    // system's answer.
    std::function<UINT()> taskbar_dpi;
};

class Win32Window;
class Win32Tray;

class Win32Backend final : public Backend {
public:
    explicit Win32Backend(Win32Options options = {});
    ~Win32Backend() override;

    // --- Backend.
    void attach(AppSink& sink) override;
    bool post(Task task) override;
    bool post_exit(Task task) override;
    bool post_after(std::chrono::milliseconds delay, Task task) override;
    void run(const std::function<void()>& started,
             const std::function<void()>& on_terminate) override;
    void quit() override;
    void close() override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                        WindowSink& sink) override;
    Result<std::unique_ptr<NativeTray>> create_tray(const TrayIcon& tray) override;
    void menu_item_changed(const MenuItem& item) override;

    // --- What tests and the system reach (main thread).
    // The native window of the window `label`, or null.
    HWND window_handle(const std::string& label) const;
    // The hidden window of the event loop (null before `run`).
    HWND message_window() const { return m_message_window.load(); }
    // The tray icon's number with the hidden window, when the tray `id` exists.
    std::optional<UINT> tray_number(const std::string& id) const;
    // The icon the tray `id` shows, when it exists.
    HICON tray_icon(const std::string& id) const;
    // The message the tray icons report with.
    static constexpr UINT kTrayMessage = WM_APP + 2;

    const Win32Options& options() const { return m_options; }
    AppSink& sink() { return *m_sink; }
    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread.load(); }

    // Pumps messages until `done` holds, the deadline passes or the loop is asked to quit; the
    // loop's own work waits meanwhile. True when `done` held.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds deadline);

    // Asks the running application to end, as a termination request from the system does.
    void quit_for_termination();

private:
    friend class Win32Window;
    friend class Win32Tray;

    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::uint64_t sequence;
        Task task;
    };
    struct Later {
        bool operator()(const Timer& a, const Timer& b) const {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    static LRESULT CALLBACK message_procedure(HWND hwnd, UINT message, WPARAM wparam,
                                              LPARAM lparam);
    LRESULT handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void wake();
    void serve_work();
    void arm_timer();
    void tray_event(UINT number, UINT event, POINT at);
    void end_session();
    void release_webviews();
    // Shows that a window cannot have its web view (`error`) until the user closes the dialog
    // or the loop is asked to quit.
    void show_error(HWND owner, const std::string& title, const std::string& error);
    // The window `label` if it is still the native window `hwnd` (a task posted for a window
    // finds it gone, or made again under the same label), else null.
    Win32Window* window_of(const std::string& label, HWND hwnd) const;
    // Remakes the tray icons (their size follows the taskbar's DPI).
    void refresh_trays();
    void forget(Win32Window* window);
    void forget(Win32Tray* tray);
    Result<void> ensure_message_window();

    const Win32Options m_options;
    AppSink* m_sink = nullptr;
    std::atomic<std::thread::id> m_main_thread;
    std::atomic<HWND> m_message_window{nullptr};
    UINT m_taskbar_created = 0;
    std::function<void()> m_on_terminate;
    std::atomic<bool> m_quit{false};
    // Nested waits for the engine: the loop's own work waits until they end.
    int m_holding_work = 0;
    bool m_missed_work = false;

    std::mutex m_mutex;
    bool m_closed = false;
    bool m_woken = false;
    std::deque<Task> m_tasks;
    // The exit requests among `m_tasks` (each runs once, whichever copy comes first): a nested
    // wait runs them, and the exit ends the wait.
    std::deque<Task> m_exit_requests;
    std::priority_queue<Timer, std::vector<Timer>, Later> m_timers;
    std::uint64_t m_sequence = 0;

    // Main thread only.
    std::map<std::string, Win32Window*, std::less<>> m_windows;
    // Error dialogs shown while the loop goes on: closed when it is asked to quit.
    std::set<HWND> m_dialogs;
    std::map<UINT, Win32Tray*> m_trays;
    UINT m_next_tray = 1;
};

}  // namespace kelvo::shell::win32
