/*
 * Implements the public application objects on top of a shared `detail::AppCore`. `AppHandle`
 * forwards each query to the core, and wraps menu work in `core->call`, which carries it to the
 * main thread and returns its result. `App` owns the core's lifetime: destroying or move-assigning
 * over an `App` shuts down the core it held. `AppBuilder` gathers facilities, handlers, the setup
 * hook and the backend in `Parts`. `build` checks them, creates the core, attaches the backend,
 * hands the parts over and lets each facility see the new application.
 */
#include "shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "config/constants.h"
#include "platform/exe_path.h"
#include "shell/detail/core.h"

namespace kelvo::shell {

// Only an `ExitRequested` event can be marked. `m_prevented` is mutable so a handler given a const
// event can still set it.
void RunEvent::prevent_exit() const {
    if (m_kind == Kind::ExitRequested) {
        m_prevented = true;
    }
}

// --- AppHandle -----------------------------------------------------------------------------------

bool AppHandle::manage_value(std::type_index type, std::shared_ptr<void> value) const {
    return m_core->state().put_erased(type, std::move(value));
}

std::shared_ptr<void> AppHandle::state_value(std::type_index type) const {
    return m_core->state().find_erased(type);
}

const config::ShellContext& AppHandle::context() const {
    return m_core->context();
}

const std::optional<Icon>& AppHandle::default_window_icon() const {
    return m_core->default_window_icon();
}

// The executable path's own error text is passed through unchanged. A path with no parent folder
// fails separately rather than yielding an empty path.
Result<std::filesystem::path> AppHandle::resource_dir() const {
    auto executable = platform::executable_path();
    if (!executable) {
        return fail(executable.error());
    }
    if (!executable->has_parent_path()) {
        return fail("the executable's path " + executable->string() + " has no folder");
    }
    return executable->parent_path();
}

const std::string& AppHandle::local_page_origin() const {
    return m_core->local_page_origin_text();
}

Result<void> AppHandle::add_capability(const config::Capability& capability) const {
    return m_core->add_capability(capability);
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    return m_core->find_window(label);
}

std::vector<Window> AppHandle::windows() const {
    return m_core->all_windows();
}

Result<std::optional<Menu>> AppHandle::set_menu(Menu menu) const {
    // The lambda holds its own copy of the core pointer, so the core stays alive while the task
    // waits in the queue or runs on the main thread.
    auto core = m_core;
    return core->call<std::optional<Menu>>(
        [core, menu = std::move(menu)] { return core->set_app_menu(menu); });
}

Result<std::optional<Menu>> AppHandle::menu() const {
    auto core = m_core;
    return core->call<std::optional<Menu>>(
        [core]() -> Result<std::optional<Menu>> { return core->app_menu(); });
}

Result<void> AppHandle::on_menu_event(MenuEventHandler handler) const {
    auto core = m_core;
    return core->call<void>([core, handler = std::move(handler)]() -> Result<void> {
        // Checked inside the task, on the main thread. A handler added once the run has ended
        // would never be called, so the call fails with `kLoopClosed` instead.
        if (core->phase() == detail::AppCore::Phase::Ended) {
            return fail(detail::kLoopClosed);
        }
        core->add_menu_handler(handler);
        return {};
    });
}

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
    return m_core->find_tray(id);
}

std::vector<std::shared_ptr<Facility>> AppHandle::facilities() const {
    return m_core->facility_list();
}

void AppHandle::exit(int code) const {
    // A weak pointer keeps the queued exit task from holding the core alive. If the core is gone
    // by the time the task runs, the request is dropped.
    std::weak_ptr<detail::AppCore> weak = m_core;
    // Always through the queue, also on the main thread: the exit events then never run inside
    // the handler that asked for them. A loop that is gone is already ending the run.
    (void)m_core->post_exit([weak, code] {
        if (auto core = weak.lock()) {
            core->request_exit(code);
        }
    });
}

Result<void> AppHandle::run_on_main_thread(std::function<void()> task) const {
    // `post` returns false once the loop is closed. The task is then dropped, and the caller gets
    // `kLoopClosed`.
    if (!m_core->post(std::move(task))) {
        return fail(detail::kLoopClosed);
    }
    return {};
}

Result<void> AppHandle::run_on_main_thread_after(std::chrono::milliseconds delay,
                                                 std::function<void()> task) const {
    // Goes straight to the backend's `post_after`, not through the core's `post`.
    if (!m_core->backend().post_after(delay, std::move(task))) {
        return fail(detail::kLoopClosed);
    }
    return {};
}

bool AppHandle::is_main_thread() const {
    return m_core->is_main_thread();
}

// --- App -----------------------------------------------------------------------------------------

App::App(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}
App::App(App&&) noexcept = default;
// The core this `App` held is shut down before the other's is taken, just as the destructor would
// do. Self-assignment is skipped so an `App` never shuts down the core it keeps.
App& App::operator=(App&& other) noexcept {
    if (this != &other) {
        if (m_core) {
            m_core->shutdown();
        }
        m_core = std::move(other.m_core);
    }
    return *this;
}

App::~App() {
    // A moved-from `App` has a null core and shuts nothing down.
    if (m_core) {
        m_core->shutdown();
    }
}

AppHandle App::handle() const {
    return AppHandle(m_core);
}

int App::run_return(RunEventHandler handler) {
    return m_core->run(std::move(handler));
}

void App::run(RunEventHandler handler) {
    // The process ends here, so `run` never returns to its caller.
    end_process(run_return(std::move(handler)));
}

// --- AppBuilder ----------------------------------------------------------------------------------

struct AppBuilder::Parts {
    std::vector<std::shared_ptr<Facility>> facilities;
    CommandHandler command_handler;
    std::vector<WindowEventHandler> window_event_handlers;
    SetupHook setup;
    std::shared_ptr<Backend> backend;
};

AppBuilder::AppBuilder() : m_parts(std::make_unique<Parts>()) {}
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;
AppBuilder& AppBuilder::operator=(AppBuilder&&) noexcept = default;
AppBuilder::~AppBuilder() = default;

AppBuilder& AppBuilder::facility(std::shared_ptr<Facility> facility) {
    m_parts->facilities.push_back(std::move(facility));
    return *this;
}

AppBuilder& AppBuilder::on_command(CommandHandler handler) {
    m_parts->command_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
    m_parts->window_event_handlers.push_back(std::move(handler));
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    m_parts->setup = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::backend(std::shared_ptr<Backend> backend) {
    m_parts->backend = std::move(backend);
    return *this;
}

Result<App> AppBuilder::build(config::ShellContext context) {
    // `std::less<>` allows lookups by string view. With two windows labelled "main", the second
    // insert returns false and the build fails.
    std::set<std::string, std::less<>> labels;
    for (const auto& window : context.config.windows) {
        if (!labels.insert(window.label).second) {
            return fail("the window label `" + window.label + "` is configured more than once");
        }
    }
    std::set<std::string, std::less<>> names;
    for (const auto& facility : m_parts->facilities) {
        // Checked before `name()` is called on the facility.
        if (!facility) {
            return fail("a facility was added without an object");
        }
        if (!names.insert(std::string(facility->name())).second) {
            return fail("the facility `" + std::string(facility->name()) +
                        "` was added more than once");
        }
    }
    // The core knows no backend of its own: each program links the one it runs and names it.
    std::shared_ptr<Backend> backend = m_parts->backend;
    if (!backend) {
        return fail("the application was given no backend to run on");
    }
    // The backend is attached before the handlers are moved in. It gets the core as its sink, and
    // the core keeps the context.
    auto core = std::make_shared<detail::AppCore>(std::move(context), backend);
    backend->attach(*core);
    core->facilities = std::move(m_parts->facilities);
    core->command_handler = std::move(m_parts->command_handler);
    core->window_event_handlers = std::move(m_parts->window_event_handlers);
    core->setup_hook = std::move(m_parts->setup);
    // The `App` is made before the facilities' `on_build` calls. A failure then destroys it on
    // return, and its destructor shuts the core down.
    App app(core);
    AppHandle handle = app.handle();
    // Facilities see the application in the order they were added. The first failure stops the
    // build, and the later facilities are not called.
    for (const auto& facility : core->facilities) {
        auto built = facility->on_build(handle);
        if (!built) {
            return fail(built.error());
        }
    }
    return app;
}

void end_process(int code) {
    // `fflush(nullptr)` flushes every output stream. `_Exit` then skips `atexit` handlers and
    // static destructors.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace kelvo::shell
