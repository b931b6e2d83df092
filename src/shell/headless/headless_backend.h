// The headless backend: the whole shell in-process, without a display. Windows and web views are
// modelled (geometry, visibility, focus, menu bars, close requests); the event loop is real and
// runs on the main thread. Tests, and the program when no display exists, run on it.
//
// Besides the `Backend` interface, it offers what a user would do to the windows, menus and tray
// (close a window, pick a menu item, click the tray icon). These may be called from any thread;
// like handles, they act on the main thread and wait for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "shell/backend.h"
#include "shell/headless/event_loop.h"

namespace kelvo::shell::headless {

// Operations whose failure tests may ask for, to see how callers cope with a refusing platform.
enum class Operation {
    CreateWindow,
    SetMenu,
    CreateTray,
    InnerSize,
    SetInnerSize,
    IsMaximized,
};

struct HeadlessOptions {
    // The screen every window lives on, in physical pixels.
    PhysicalSize screen{1920, 1080};
    double scale_factor = 1.0;
    // What decorations take from a window: the title bar above the inner area, and the menu bar
    // that an application menu adds inside it.
    std::uint32_t title_bar_height = 30;
    std::uint32_t menu_bar_height = 20;
    // Whether SIGINT and SIGTERM ask the running application to exit with code 0.
    bool catch_termination_signals = true;
};

enum class MouseButton { Left, Right };

class HeadlessWindow;
class HeadlessTray;

class HeadlessBackend final : public Backend, public std::enable_shared_from_this<HeadlessBackend> {
public:
    explicit HeadlessBackend(HeadlessOptions options = {});
    ~HeadlessBackend() override;

    // --- Backend.
    void attach(AppSink& sink) override;
    bool post(Task task) override;
    bool post_after(std::chrono::milliseconds delay, Task task) override;
    void run(const std::function<void()>& started,
             const std::function<void()>& on_terminate) override;
    void quit() override;
    void close() override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                        WindowSink& sink) override;
    Result<std::unique_ptr<NativeTray>> create_tray(const TrayIcon& tray) override;
    void menu_item_changed(const MenuItem& item) override;

    const HeadlessOptions& options() const { return m_options; }

    // --- Failures on request: `operation` fails with `error` until cleared.
    void inject_failure(Operation operation, std::string error);
    void clear_failure(Operation operation);
    std::optional<std::string> failure(Operation operation) const;

    // --- What a user does.
    // The title-bar close button. Nothing happens for a window that is not closable.
    Result<void> user_close(const std::string& label);
    // Picks the item `id` in the window's menu bar. Fails when the window shows no menu bar or the
    // menu bar has no enabled item `id` reachable through enabled submenus.
    Result<void> click_menu_bar_item(const std::string& label, const std::string& id);
    // Clicks the tray icon; true when its menu opened.
    Result<bool> click_tray(const std::string& tray_id, MouseButton button);
    // Opens the tray's menu and picks the item `id`; fails like `click_menu_bar_item`.
    Result<void> click_tray_menu_item(const std::string& tray_id, const std::string& id);

    // --- What can be seen.
    // Whether the window shows a menu bar.
    Result<bool> has_menu_bar(const std::string& label);

    // Runs `fn` on the main thread and waits for it (inline when already there).
    template <typename T>
    Result<T> on_main(std::function<Result<T>()> fn);

private:
    friend class HeadlessWindow;
    friend class HeadlessTray;

    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread.load(); }
    Result<void> check(Operation operation) const;
    HeadlessWindow* window(const std::string& label);
    HeadlessTray* tray(const std::string& id);
    void window_focused(HeadlessWindow* window);
    void forget(HeadlessWindow* window);
    void forget(HeadlessTray* tray);

    const HeadlessOptions m_options;
    EventLoop m_loop;
    AppSink* m_sink = nullptr;
    std::atomic<std::thread::id> m_main_thread;

    mutable std::mutex m_failures_mutex;
    std::map<Operation, std::string> m_failures;

    // Main thread only.
    std::map<std::string, HeadlessWindow*, std::less<>> m_windows;
    std::map<std::string, HeadlessTray*, std::less<>> m_trays;
    HeadlessWindow* m_focused = nullptr;
    std::uint64_t m_serial = 0;
};

template <typename T>
Result<T> HeadlessBackend::on_main(std::function<Result<T>()> fn) {
    if (is_main_thread()) {
        return fn();
    }
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    if (!m_loop.post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) {
        return kelvo::fail("the event loop is not running");
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return kelvo::fail("the event loop is not running");
    }
}

}  // namespace kelvo::shell::headless
