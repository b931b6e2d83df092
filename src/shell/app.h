// The application: assembled with `AppBuilder`, run with `App::run`, reached from hooks, handlers
// and other threads through `AppHandle`.
//
// Threads: the thread that runs the application is the main thread. Every hook and handler is
// called there: the setup hook, window, menu and run events, command calls. Handles (`AppHandle`,
// `Window`, `MenuItem`, `TrayIcon`, ...) may be used from any thread; from another thread an
// operation is carried to the main thread and the caller waits for its result. Once the event
// loop has ended, such operations fail instead of waiting.
//
// A run, in order:
//   1. the configured windows marked for creation at start are created;
//   2. the setup hook runs once; an error from it ends the program with a panic whose message is
//      "Failed to setup app: error encountered during setup hook: " and the error's text;
//   3. the run event `Ready`; then events and queued work until an exit request goes through;
//   4. `ExitRequested` (a handler may keep the application running), then the loop ends and
//      `Exit` is the last event; the run ends with the requested exit code.
// Facilities see each run event before the application's handler, in the order they were added.
//
// A panic (or any other exception) that leaves a hook or handler is not caught: it leaves the
// event loop and `run_return`, and so ends the program through the caller's panic handling.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/result.h"
#include "config/shell_context.h"
#include "shell/facility.h"
#include "shell/icon.h"
#include "shell/ipc.h"
#include "shell/local_page.h"
#include "shell/menu.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace kelvo::shell {

class Backend;

namespace detail {
class AppCore;
}

class RunEvent {
public:
    enum class Kind {
        // The setup hook has returned and the event loop handles events.
        Ready,
        // The application is about to leave its event loop; a handler may refuse.
        ExitRequested,
        // The event loop has ended; the last event of the run.
        Exit,
    };

    static RunEvent ready() { return RunEvent(Kind::Ready, std::nullopt); }
    static RunEvent exit_requested(std::optional<int> code) {
        return RunEvent(Kind::ExitRequested, code);
    }
    static RunEvent exit(int code) { return RunEvent(Kind::Exit, code); }

    Kind kind() const { return m_kind; }
    // ExitRequested: the code asked for (none when the last window closed); Exit: the code the
    // run ends with.
    std::optional<int> exit_code() const { return m_code; }

    // ExitRequested: keeps the application running. Ignored for other kinds.
    void prevent_exit() const;
    bool exit_prevented() const { return m_prevented; }

private:
    RunEvent(Kind kind, std::optional<int> code) : m_kind(kind), m_code(code) {}
    Kind m_kind;
    std::optional<int> m_code;
    mutable bool m_prevented = false;
};

using SetupHook = std::function<Result<void>(AppHandle& app)>;
using RunEventHandler = std::function<void(AppHandle& app, const RunEvent& event)>;

// A copyable handle of the application, usable from any thread.
class AppHandle {
public:
    // --- Managed state: at most one value per type; the first registration wins.
    template <typename T>
    bool manage(std::shared_ptr<T> value) const {
        return manage_value(typeid(T), std::static_pointer_cast<void>(std::move(value)));
    }
    template <typename T>
    bool manage(T value) const {
        return manage(std::make_shared<T>(std::move(value)));
    }
    // The value registered under T, or nullptr.
    template <typename T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(state_value(typeid(T)));
    }

    // --- What the application was built from (the compiled-in context, read-only).
    const config::ShellContext& context() const;
    // The default icon of every window, or none when the context's window icon is empty or its
    // bytes do not match its size.
    const std::optional<Icon>& default_window_icon() const;

    // The folder of the application's bundled resources: the folder of the running executable.
    // Fails with the system's error text when the executable's path cannot be read.
    Result<std::filesystem::path> resource_dir() const;

    // The origin under which the running backend serves the local pages, serialized without a
    // trailing "/": "http://kelvo.localhost", or "shell://localhost" on a backend that serves them
    // under the shell's custom scheme (local_page.h). Everything that shows or recognises a local
    // page takes the origin from here.
    const std::string& local_page_origin() const;

    // --- Windows.
    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;

    // --- Menus and trays.
    // Makes `menu` the application-wide menu, shown on every window, present and future.
    // Returns the menu it replaces.
    Result<std::optional<Menu>> set_menu(Menu menu) const;
    Result<std::optional<Menu>> menu() const;
    // Adds a handler for every menu event (menu bars and trays), after those added before.
    Result<void> on_menu_event(MenuEventHandler handler) const;
    std::optional<TrayIcon> tray_by_id(std::string_view id) const;

    // --- IPC.
    // Adds a run-time capability: its permission references are resolved against the context's
    // permission store at once, and its grants hold for every later command call. Fails, and
    // changes nothing, when a reference resolves to nothing or a pattern is malformed. Any
    // thread.
    Result<void> add_capability(const config::Capability& capability) const;

    // --- Facilities: the first facility of type T (or derived from it), or nullptr.
    template <typename T>
    std::shared_ptr<T> facility() const {
        for (const auto& f : facilities()) {
            if (auto found = std::dynamic_pointer_cast<T>(f)) {
                return found;
            }
        }
        return nullptr;
    }
    std::vector<std::shared_ptr<Facility>> facilities() const;

    // --- The run.
    // Asks the application to end with `code`: the run events `ExitRequested` and, unless a
    // handler refuses, `Exit` follow on the main thread, after the work queued before. Any
    // thread, the main thread included; never waits. Once the loop has ended the request has
    // nothing left to end and is ignored.
    void exit(int code) const;
    // Runs `task` on the main thread later (never inline); any thread. Fails when the event loop
    // has ended.
    Result<void> run_on_main_thread(std::function<void()> task) const;
    Result<void> run_on_main_thread_after(std::chrono::milliseconds delay,
                                          std::function<void()> task) const;
    bool is_main_thread() const;

    friend bool operator==(const AppHandle& a, const AppHandle& b) { return a.m_core == b.m_core; }

private:
    friend class detail::AppCore;
    friend class App;
    friend class Window;
    friend class TrayIcon;
    friend class MenuItem;
    friend class Separator;
    friend class Submenu;
    friend class Menu;
    friend class WindowBuilder;
    friend class TrayIconBuilder;
    explicit AppHandle(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

    bool manage_value(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_value(std::type_index type) const;

    std::shared_ptr<detail::AppCore> m_core;
};

// The built application. It owns the run: `run` or `run_return` once; dropping an application
// that never ran releases everything it holds.
class App {
public:
    App(App&&) noexcept;
    App& operator=(App&&) noexcept;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    AppHandle handle() const;

    // Runs the application on the calling thread until it exits; returns the exit code.
    int run_return(RunEventHandler handler);
    // Runs the application and ends the process with its exit code.
    [[noreturn]] void run(RunEventHandler handler);

private:
    friend class AppBuilder;
    explicit App(std::shared_ptr<detail::AppCore> core);
    std::shared_ptr<detail::AppCore> m_core;
};

class AppBuilder {
public:
    AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;
    AppBuilder& operator=(AppBuilder&&) noexcept;
    ~AppBuilder();

    // Adds a facility; facilities see the application in the order they were added.
    AppBuilder& facility(std::shared_ptr<Facility> facility);
    // The handler of the application's own command calls (replaces an earlier one).
    AppBuilder& on_command(CommandHandler handler);
    // Adds a handler of every window's events, after those added before.
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& setup(SetupHook hook);
    // The backend to run on (required: `build` fails without one). A program links the backend
    // library it runs; `make_default_backend` (default_backend.h) makes the build's window backend.
    AppBuilder& backend(std::shared_ptr<Backend> backend);

    // Builds the application from the compiled-in context, which it keeps. Fails with a
    // displayable text when the configuration cannot be used or a facility refuses.
    Result<App> build(config::ShellContext context);

private:
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

// Ends the process at once with `code`, after flushing the standard streams. Destructors of
// static objects do not run: other threads of the process may still be using them.
[[noreturn]] void end_process(int code);

}  // namespace kelvo::shell
