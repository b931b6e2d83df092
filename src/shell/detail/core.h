// The shell's core: what the public handles share. Internal to the shell and its backends.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/backend.h"
#include "shell/local_page.h"
#include "shell/local_pages/local_page_server.h"
#include "shell/managed_state.h"
#include "url/url.h"

namespace kelvo::shell::detail {

// The shell's own error texts.
inline constexpr const char* kLoopClosed = "the application's event loop is not running";
inline constexpr const char* kWindowClosed = "the window is closed";
// The title of a window whose settings name none.
inline constexpr std::string_view kDefaultTitle = "Untitled";

// A window label: 1 or more of a-z, A-Z, 0-9, "-", "/", ":" and "_".
Result<void> check_label(std::string_view label);

struct MenuNode {
    enum class Kind { Menu, Submenu, Item, Separator };
    Kind kind = Kind::Item;
    std::string id;
    // Main thread only from here on.
    std::string text;
    bool enabled = true;
    std::vector<std::shared_ptr<MenuNode>> children;
};

struct TrayCore {
    std::string id;
    // Main thread only from here on.
    std::optional<Icon> icon;
    std::optional<std::string> tooltip;
    std::optional<Menu> menu;
    bool menu_on_left_click = true;
    bool visible = true;
    std::unique_ptr<NativeTray> native;
};

struct WindowCore final : WindowSink, std::enable_shared_from_this<WindowCore> {
    WindowCore(std::weak_ptr<AppCore> app_core, std::string window_label)
        : app(std::move(app_core)), label(std::move(window_label)) {}

    void close_requested() override;
    void window_event(const WindowEvent& event) override;
    bool navigation_starting(const url::Url& url) override;
    NewWindowResponse new_window_requested(const url::Url& url,
                                           const NewWindowFeatures& features) override;
    void ipc(IpcRequest request, std::function<void(IpcReply)> reply) override;

    const std::weak_ptr<AppCore> app;
    const std::string label;
    // Main thread only; empty once the window is destroyed.
    std::unique_ptr<NativeWindow> native;
    NavigationHook navigation_hook;
    NewWindowHook new_window_hook;
};

// What a window builder hands the core.
struct WindowRequest {
    config::MainWindowSettings settings;
    std::vector<InitScript> scripts;
    NavigationHook navigation_hook;
    NewWindowHook new_window_hook;
};

// One command call, shared by the copies of its `Invoke`.
struct InvokeState {
    ~InvokeState();
    void answer(IpcReply reply);

    std::shared_ptr<AppCore> core;
    std::string command;
    std::optional<std::string> facility;
    nlohmann::json args;
    std::optional<Window> window;
    // Settles the page's promise; called once, on any thread.
    std::function<void(IpcReply)> deliver;
    std::atomic<bool> answered{false};
};

class AppCore final : public std::enable_shared_from_this<AppCore>, public AppSink {
public:
    enum class Phase { Built, Running, Ended };

    AppCore(config::ShellContext context, std::shared_ptr<Backend> app_backend);
    ~AppCore() override;

    // --- Threads.
    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread.load(); }
    bool post(Task task) { return m_backend->post(std::move(task)); }
    bool post_exit(Task task) { return m_backend->post_exit(std::move(task)); }

    // Runs `fn` on the main thread: inline when already there, else queued while the caller
    // waits. Fails when the event loop is gone before `fn` ran.
    template <typename T>
    Result<T> call(std::function<Result<T>()> fn) {
        if (is_main_thread()) {
            return fn();
        }
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        // The task holds the only reference to the promise: if it is dropped unrun (the loop
        // closed) or `fn` panics on the main thread, the promise dies unfulfilled and the wait
        // below ends with a broken promise instead of waiting for ever.
        if (!post(
                [promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); })) {
            return fail(kLoopClosed);
        }
        try {
            return future.get();
        } catch (const std::future_error&) {
            return fail(kLoopClosed);
        }
    }

    AppHandle handle() { return AppHandle(shared_from_this()); }
    Window window_handle(std::shared_ptr<WindowCore> window) {
        return Window(shared_from_this(), std::move(window));
    }
    MenuItem item_handle(std::shared_ptr<MenuNode> node) {
        return MenuItem(shared_from_this(), std::move(node));
    }
    Menu menu_handle(std::shared_ptr<MenuNode> node) {
        return Menu(shared_from_this(), std::move(node));
    }
    std::vector<MenuEntry> entries_of(const MenuNode& node);
    std::shared_ptr<MenuNode> new_node(MenuNode::Kind kind, std::string id, std::string text,
                                       bool enabled);

    // --- Run (main thread).
    int run(RunEventHandler handler);
    void request_exit(std::optional<int> code);
    void session_ending() override;
    // The end of the run once the loop has been asked to quit: the exit event (unless it came
    // already), then the shutdown. Once only.
    void finish_run();
    // The exit event, once.
    void emit_exit();
    void shutdown();
    Phase phase() const { return m_phase.load(); }

    // --- Windows.
    std::optional<Window> find_window(std::string_view label);
    std::vector<Window> all_windows();
    Result<Window> create_window(WindowRequest request);                     // main thread
    void close_window(const std::shared_ptr<WindowCore>& window, bool ask);  // main thread
    void dispatch_window_event(const std::shared_ptr<WindowCore>& window, const WindowEvent& event);

    // --- Menus and trays (main thread).
    Result<std::optional<Menu>> set_app_menu(Menu menu);
    std::optional<Menu> app_menu() const { return m_app_menu; }
    void add_menu_handler(MenuEventHandler handler) {
        m_menu_handlers.push_back(std::move(handler));
    }
    void menu_activated(const std::string& id) override;
    Result<TrayIcon> add_tray(std::shared_ptr<TrayCore> tray, MenuEventHandler handler);
    std::optional<TrayIcon> find_tray(std::string_view id);

    // --- IPC and local pages.
    // Whether the permission store lets the page `page_url` of the window `window_label` call
    // `command` (a facility's "<facility>.<command>" or the application's).
    bool command_allowed(const std::string& window_label, const std::string& page_url,
                         std::string_view command);
    void handle_ipc(const std::shared_ptr<WindowCore>& window, IpcRequest request,
                    std::function<void(IpcReply)> reply);  // main thread
    Result<void> add_capability(const config::Capability& capability);
    // Both forms of local pages, and whatever the backend's own origin is.
    bool is_local_page(const url::Url& url) const override {
        return shell::is_local_page(url) || is_on_origin(url, m_local_origin);
    }
    // The origin under which the backend serves the local pages.
    const url::Origin& local_page_origin() const { return m_local_origin; }
    const std::string& local_page_origin_text() const { return m_local_origin_text; }
    LocalPageResponse serve_local_page(std::string_view path) const override;
    // The page a window loads first: an absolute URL, or a path under the local-page origin.
    Result<url::Url> initial_url(const std::string& page) const;

    const config::ShellContext& context() const { return m_context; }
    const std::optional<Icon>& default_window_icon() const { return m_window_icon; }
    Backend& backend() { return *m_backend; }
    ManagedState& state() { return m_state; }

    // A copy of the facilities, for any thread (empty once the run has ended).
    std::vector<std::shared_ptr<Facility>> facility_list() const {
        std::lock_guard lock(m_mutex);
        return facilities;
    }

    // Filled by the builder before the application is handed out; cleared under `m_mutex`.
    std::vector<std::shared_ptr<Facility>> facilities;
    std::vector<WindowEventHandler> window_event_handlers;
    CommandHandler command_handler;
    SetupHook setup_hook;

private:
    void start();
    void emit_run_event(const RunEvent& event);

    const config::ShellContext m_context;
    const std::optional<Icon> m_window_icon;
    const url::Origin m_local_origin;
    const std::string m_local_origin_text;
    const url::Url m_local_root;
    const LocalPageServer m_local_pages;

    // The permission store of the context, with the grants of the capabilities added since.
    std::mutex m_permissions_mutex;
    config::PermissionStore m_permissions;
    std::shared_ptr<Backend> m_backend;
    ManagedState m_state;
    std::atomic<std::thread::id> m_main_thread;
    std::atomic<Phase> m_phase{Phase::Built};
    int m_exit_code = 0;
    bool m_quitting = false;
    bool m_exited = false;
    RunEventHandler m_run_handler;

    // Read from any thread under the lock; changed on the main thread.
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<WindowCore>> m_windows;
    std::vector<std::shared_ptr<TrayCore>> m_trays;

    // Main thread only.
    std::optional<Menu> m_app_menu;
    std::vector<MenuEventHandler> m_menu_handlers;
    std::size_t m_next_node = 0;
};

}  // namespace kelvo::shell::detail
