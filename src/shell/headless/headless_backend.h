// The headless backend: the whole shell in-process, without a display. Windows and web views are
// modelled (geometry, visibility, focus, menu bars, close requests, navigation, page loads, page
// scripts); the event loop is real and runs on the main thread. Tests, and the program when no
// display exists, run on it.
//
// Web views: every top-level navigation asks the navigation hook first; an allowed one loads its
// page and then commits: the current URL becomes the page's, or, when the load failed, the web
// view's error page (`HeadlessOptions::error_page_url`). Each navigation ends with one report to
// the native web view's navigation-completed handlers: success, or the failure's `WebErrorStatus`
// (`OperationCanceled` when the hook refused it or a newer navigation replaced it). Pages of the
// local-page origin come from the shell's local-page server; about: pages are empty documents;
// every other URL goes to the page loader (`set_loader`), which runs on a thread of its own. A
// redirect that the loader answers is a new target of the same navigation: the hook is asked
// about it before it loads, and a refusal ends the navigation as cancelled where it was.
//
// Besides the `Backend` interface, it offers what a user or a page does (close a window, pick a
// menu item, click the tray icon or a link, call `invoke`, open a window) and what can be seen
// (the document a window shows). These may be called from any thread; like handles, they act on
// the main thread and wait for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
    Url,
    Navigate,
    // `Window::with_native_webview`, the controller's web view, and the handler's registration.
    NativeWebviewAccess,
    CoreWebview,
    AddNavigationCompleted,
};

// A page load as the loader sees it.
struct PageRequest {
    url::Url url;
    std::string user_agent;
    std::string window_label;
    // True once nobody waits for this load any more (a newer navigation replaced it, the window
    // went, the backend is closing): a loader may then stop early. Empty: never.
    std::function<bool()> cancelled;

    bool is_cancelled() const { return cancelled && cancelled(); }
};

// What a load produced: a page (whatever its HTTP status), or a failure before any page arrived.
struct PageResponse {
    static PageResponse page(int http_status, std::string body = {},
                             std::string media_type = "text/html");
    static PageResponse failure(WebErrorStatus error);
    // A redirect to `location`: the web view asks the navigation hook about it and, when the hook
    // lets it go on, loads it within the same navigation (at most `kMaxRedirects` times).
    static PageResponse redirect(int http_status, url::Url location);

    bool ok = true;
    WebErrorStatus error = WebErrorStatus::Unknown;
    int http_status = 200;
    std::string media_type = "text/html";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Where redirects ended, when they moved the page; the navigation hook is asked again.
    std::optional<url::Url> final_url;
    // Set for a redirect the web view follows itself, hop by hop.
    std::optional<url::Url> redirect_to;
};

// The redirects one navigation follows; one more fails it with `RedirectFailed`.
inline constexpr int kMaxRedirects = 20;

// Loads pages that are neither local pages nor about: pages. Runs on the loader thread.
using PageLoader = std::function<PageResponse(const PageRequest& request)>;

// The document a web view shows.
struct HeadlessDocument {
    url::Url url;
    int http_status = 0;
    std::string media_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The initialization scripts that ran in it, in order.
    std::vector<std::string> scripts;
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
    // Where a web view stands after a failed load.
    std::string error_page_url = "chrome-error://chromewebdata/";
    // The user agent of a web view whose settings name none.
    std::string user_agent =
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Headless";
};

enum class MouseButton { Left, Right };

class HeadlessWindow;
class HeadlessTray;

class HeadlessBackend final : public Backend {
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
    // From now on a request to resize a window's inner area leaves its height `pixels` off the
    // requested one (negative: short of it; never below 0), as a menu bar that wraps onto another
    // row or a window manager's size steps would. 0 gives back exact resizes.
    void skew_inner_resizes(std::int64_t pixels);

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

    // The page loader; without one every load it would serve fails with `CannotConnect`. Any
    // thread; loads already started keep the loader they started with.
    void set_loader(PageLoader loader);

    // --- What the platform does.
    // The process behind the window's web view ends (a crash, the kernel's memory limit): the web
    // view loads the page it showed again, as a navigation the hook is asked about, and raises
    // `WindowEvent::web_process_failed("web-process-ended", "reload")`.
    Result<void> end_web_process(const std::string& label);

    // --- What a page does.
    // Calls `invoke(command, args)` from the page the window shows. The future holds the reply the
    // page's promise settles with.
    std::future<IpcReply> invoke(const std::string& label, std::string command,
                                 nlohmann::json args);
    // A link click or a script's location change: `target` resolved against the current URL.
    Result<void> follow_link(const std::string& label, const std::string& target);
    // window.open(target) or a link with a new-window target: returns the hook's answer. With
    // `Create`, the page then loads in the window the application made.
    Result<NewWindowResponse::Kind> open_window(const std::string& label, const std::string& target,
                                                NewWindowFeatures features = {});

    // --- What can be seen.
    // Whether the window shows a menu bar.
    Result<bool> has_menu_bar(const std::string& label);
    // The document the window's web view shows; none before the first load has committed.
    Result<std::optional<HeadlessDocument>> document(const std::string& label);
    // Reports a finished navigation with these arguments (null: an event without arguments) to
    // the window's navigation-completed handlers, as the engine would.
    Result<void> report_navigation_completed(const std::string& label,
                                             std::shared_ptr<const NavigationCompletedArgs> args);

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
    // Loads `request` on the loader thread; `done` runs on the main thread with the response.
    void load_remote(PageRequest request, std::function<void(PageResponse)> done);
    PageResponse run_loader(const PageRequest& request);
    void loader_main();

    const HeadlessOptions m_options;
    EventLoop m_loop;
    AppSink* m_sink = nullptr;
    std::atomic<std::thread::id> m_main_thread;

    mutable std::mutex m_failures_mutex;
    std::map<Operation, std::string> m_failures;
    std::atomic<std::int64_t> m_resize_skew{0};

    // Main thread only.
    std::map<std::string, HeadlessWindow*, std::less<>> m_windows;
    std::map<std::string, HeadlessTray*, std::less<>> m_trays;
    HeadlessWindow* m_focused = nullptr;
    std::uint64_t m_serial = 0;

    // The loader thread and its queue.
    std::mutex m_loader_mutex;
    std::condition_variable m_loader_wake;
    std::deque<std::function<void()>> m_loads;
    bool m_loader_stop = false;
    // Set when the backend closes: loads under way are cancelled.
    std::atomic<bool> m_loader_closing{false};
    PageLoader m_loader;
    std::thread m_loader_thread;
};

template <typename T>
Result<T> HeadlessBackend::on_main(std::function<Result<T>()> fn) {
    if (is_main_thread()) {
        return fn();
    }
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    // Only the task holds the promise, so a task dropped unrun breaks it (see AppCore::call).
    if (!m_loop.post(
            [promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); })) {
        return kelvo::fail("the event loop is not running");
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return kelvo::fail("the event loop is not running");
    }
}

}  // namespace kelvo::shell::headless
