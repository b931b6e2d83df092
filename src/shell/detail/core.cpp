/*
 * Holds an application's state from build to the end of its run: windows, trays, the app menu,
 * facilities, handlers and permissions. `run` moves the phase from Built to Running and hands
 * control to the backend's loop, which calls `start` to create the startup windows and run the
 * setup hook. `request_exit` lets run-event handlers veto an exit before it quits the loop, and
 * afterwards `finish_run` emits the exit event once and `shutdown` releases everything.
 * `WindowCore` forwards window callbacks to the core through a weak pointer, and `handle_ipc`
 * checks permissions and routes commands through an `InvokeState` that answers at most once.
 * `m_mutex` guards the window, tray and facility lists, and `m_permissions_mutex` guards the
 * permissions.
 */
#include "shell/detail/core.h"

#include <algorithm>
#include <utility>

#include "base/panic.h"

namespace kelvo::shell::detail {

namespace {

// Gives no icon when the image's size does not match its pixel data or the conversion fails, so
// windows are then made without one.
std::optional<Icon> icon_of(const config::RgbaImage& image) {
    if (!image.has_consistent_size()) {
        return std::nullopt;
    }
    auto icon = Icon::from_rgba(image.rgba.view(), image.width, image.height);
    return icon ? std::optional<Icon>(std::move(icon).value()) : std::nullopt;
}

// Appends "/" to the origin's serialization to form the base that relative initial pages resolve
// against in `initial_url`. A result that does not parse is fatal.
url::Url local_root(const url::Origin& origin) {
    auto root = url::Url::parse(origin.serialize() + "/");
    if (!root) {
        panic("the local-page origin does not parse: " + origin.serialize());
    }
    return std::move(*root);
}

}  // namespace

// Several initializers read members set above them (the icon reads `m_context`; the origin text
// and root read `m_local_origin`), which works only if the class declares them in this order.
// `m_main_thread` is the constructing thread until `run` records its own.
AppCore::AppCore(config::ShellContext context, std::shared_ptr<Backend> app_backend)
    : m_context(std::move(context)),
      m_window_icon(icon_of(m_context.window_icon)),
      m_local_origin(local_page_origin_of(app_backend->served_local_page_origin())),
      m_local_origin_text(m_local_origin.serialize()),
      m_local_root(local_root(m_local_origin)),
      m_local_pages(make_local_page_server(m_context.pages,
                                           m_context.config.security.content_security_policy)),
      m_permissions(m_context.permissions),
      m_backend(std::move(app_backend)),
      m_main_thread(std::this_thread::get_id()) {}

AppCore::~AppCore() = default;

std::shared_ptr<MenuNode> AppCore::new_node(MenuNode::Kind kind, std::string id, std::string text,
                                            bool enabled) {
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    // For example, the first entry made without an id gets "shell-menu-entry-1" and the next gets
    // "shell-menu-entry-2". Ids passed in are kept as given.
    if (id.empty()) {
        // Entries made without an id (separators, submenus) still need one of their own.
        id = "shell-menu-entry-" + std::to_string(++m_next_node);
    }
    node->id = std::move(id);
    node->text = std::move(text);
    node->enabled = enabled;
    return node;
}

std::vector<MenuEntry> AppCore::entries_of(const MenuNode& node) {
    std::vector<MenuEntry> entries;
    entries.reserve(node.children.size());
    for (const auto& child : node.children) {
        switch (child->kind) {
            case MenuNode::Kind::Item:
                // Items and submenus hold the core through `shared_from_this`, so the core must be
                // owned by a `shared_ptr`. A top-level Menu node is wrapped as a Submenu.
                entries.emplace_back(MenuItem(shared_from_this(), child));
                break;
            case MenuNode::Kind::Separator:
                entries.emplace_back(Separator(child));
                break;
            case MenuNode::Kind::Submenu:
            case MenuNode::Kind::Menu:
                entries.emplace_back(Submenu(shared_from_this(), child));
                break;
        }
    }
    return entries;
}

// --- Run ---------------------------------------------------------------------------------------

int AppCore::run(RunEventHandler handler) {
    // A second call, or a call after the run has ended, panics.
    if (m_phase.load() != Phase::Built) {
        panic("an application runs only once");
    }
    m_run_handler = std::move(handler);
    m_main_thread = std::this_thread::get_id();
    m_phase = Phase::Running;
    // The loop calls `start` once it runs, and turns its own termination request into
    // `request_exit(0)`.
    m_backend->run([this] { start(); }, [this] { request_exit(0); });
    // The loop is closed: work posted from now on fails at once instead of waiting for a loop
    // that will not come back, while the exit handling below still runs here.
    finish_run();
    // This is 0 unless an exit request that went ahead carried a code.
    return m_exit_code;
}

void AppCore::finish_run() {
    emit_exit();
    shutdown();
}

void AppCore::emit_exit() {
    // The exchange lets the exit event go out once, whether `session_ending` or `finish_run` gets
    // here first.
    if (std::exchange(m_exited, true)) {
        return;
    }
    emit_run_event(RunEvent::exit(m_exit_code));
}

void AppCore::session_ending() {
    request_exit(0);
    // An exit that a handler prevented leaves `m_quitting` false, so nothing is emitted and the
    // application keeps running.
    if (m_quitting) {
        // The system does not wait for the loop to wind down: the exit is handled now. Closing the
        // windows and releasing the rest waits until the loop has unwound, since this may run
        // inside a nested wait (a window waiting for its web view) whose frames still use them.
        emit_exit();
    }
}

void AppCore::start() {
    // The exit was asked for before the loop ran (a termination request during the start): the
    // application ends without being set up.
    if (m_quitting) {
        return;
    }
    for (const auto& settings : m_context.config.windows) {
        if (!settings.create_at_start) {
            continue;
        }
        auto window = create_window(WindowRequest{settings, {}, nullptr, nullptr});
        // Checked before the failure test, so a window that failed because the exit began during
        // its creation ends the application quietly instead of panicking.
        if (m_quitting) {
            return;
        }
        if (!window) {
            panic("Failed to setup app: error encountered while creating window `" +
                  settings.label + "`: " + window.error());
        }
    }
    if (setup_hook) {
        AppHandle app = handle();
        auto result = setup_hook(app);
        // An exit asked for while a window waited for its web view (the end of the session) ends
        // that wait: what failed then is the exit's doing, and the application ends as asked
        // instead of as a failed setup.
        if (m_quitting) {
            return;
        }
        if (!result) {
            panic("Failed to setup app: error encountered during setup hook: " + result.error());
        }
    }
    // Ready goes out only after every startup window and the setup hook have succeeded.
    emit_run_event(RunEvent::ready());
}

void AppCore::request_exit(std::optional<int> code) {
    // Once an exit is under way, further requests are ignored, so only the first accepted request
    // sets the exit code.
    if (m_phase.load() != Phase::Running || m_quitting) {
        return;
    }
    RunEvent event = RunEvent::exit_requested(code);
    emit_run_event(event);
    // Handlers receive this same object, and whether any of them prevented the exit is read from
    // it after they return.
    if (event.exit_prevented()) {
        return;
    }
    m_quitting = true;
    // A request without a code exits with 0; for example, the request posted when the last window
    // closes.
    m_exit_code = code.value_or(0);
    AppHandle app = handle();
    for (const auto& facility : facilities) {
        facility->on_exit_begins(app);
    }
    // Facilities learn that the exit has begun before the backend is told to quit.
    m_backend->quit();
}

void AppCore::emit_run_event(const RunEvent& event) {
    AppHandle app = handle();
    // Facilities see every run event before the application's own handler.
    for (const auto& facility : facilities) {
        facility->on_run_event(app, event);
    }
    if (m_run_handler) {
        m_run_handler(app, event);
    }
}

void AppCore::shutdown() {
    // The exchange makes shutdown run once and moves the phase to Ended, after which window, menu
    // and tray creation fail with `kLoopClosed`.
    if (m_phase.exchange(Phase::Ended) == Phase::Ended) {
        return;
    }
    m_backend->close();
    std::vector<std::shared_ptr<WindowCore>> windows;
    std::vector<std::shared_ptr<TrayCore>> trays;
    {
        std::lock_guard lock(m_mutex);
        // The lists are swapped out under the lock, and the native objects are destroyed outside
        // it.
        windows.swap(m_windows);
        trays.swap(m_trays);
    }
    for (const auto& window : windows) {
        if (window->native) {
            window->native->destroy();
            window->native.reset();
        }
        window->navigation_hook = nullptr;
        window->new_window_hook = nullptr;
    }
    for (const auto& tray : trays) {
        tray->native.reset();
        tray->menu.reset();
    }
    // Everything below may hold handles of this application (closures, state, facilities);
    // releasing it here breaks those cycles.
    m_app_menu.reset();
    m_menu_handlers.clear();
    m_run_handler = nullptr;
    setup_hook = nullptr;
    window_event_handlers.clear();
    command_handler = nullptr;
    m_state.clear();
    std::vector<std::shared_ptr<Facility>> released;
    {
        std::lock_guard lock(m_mutex);
        // The facilities are moved into a local, so they are destroyed when this function returns,
        // outside the lock.
        released.swap(facilities);
    }
}

// --- Windows -----------------------------------------------------------------------------------

std::optional<Window> AppCore::find_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    for (const auto& window : m_windows) {
        if (window->label == label) {
            // Each returned handle holds a strong reference to the core.
            return Window(shared_from_this(), window);
        }
    }
    return std::nullopt;
}

std::vector<Window> AppCore::all_windows() {
    std::lock_guard lock(m_mutex);
    std::vector<Window> result;
    for (const auto& window : m_windows) {
        result.push_back(Window(shared_from_this(), window));
    }
    return result;
}

// For example, "main" and "settings/about:1" pass, while "" and "my window" (a space) fail.
Result<void> check_label(std::string_view label) {
    const bool usable = !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '/' || c == ':' || c == '_';
    });
    if (!usable) {
        return fail("the window label `" + std::string(label) +
                    "` is not usable: it needs 1 or more of a-z, A-Z, 0-9, -, /, : and _");
    }
    return {};
}

Result<Window> AppCore::create_window(WindowRequest request) {
    const config::MainWindowSettings& settings = request.settings;
    if (m_phase.load() == Phase::Ended) {
        return fail(kLoopClosed);
    }
    if (auto usable = check_label(settings.label); !usable) {
        return fail(usable.error());
    }
    // Labels are unique among listed windows; because `close_window` erases a closed window, its
    // label can be used again.
    if (find_window(settings.label)) {
        return fail("a window with the label `" + settings.label + "` already exists");
    }
    auto first_page = initial_url(settings.initial_page);
    if (!first_page) {
        return fail(first_page.error());
    }
    WindowSpec spec{
        settings, m_window_icon, std::move(first_page).value(), {}, m_context.config.identifier};
    // The default title is filled into the spec's copy of the settings only.
    if (!spec.settings.title) {
        spec.settings.title = std::string(kDefaultTitle);
    }
    // Facilities' page scripts come first, in facility order, followed by the request's own
    // scripts.
    for (const auto& facility : facilities) {
        for (auto& script : facility->page_scripts()) {
            spec.scripts.push_back(std::move(script));
        }
    }
    for (auto& script : request.scripts) {
        spec.scripts.push_back(std::move(script));
    }

    // The window holds only a weak pointer to the core, so it never keeps the application alive.
    auto window = std::make_shared<WindowCore>(weak_from_this(), settings.label);
    window->navigation_hook = std::move(request.navigation_hook);
    window->new_window_hook = std::move(request.new_window_hook);
    auto native = m_backend->create_window(spec, *window);
    // When the backend fails, the window is neither listed nor announced to facilities.
    if (!native) {
        return fail(native.error());
    }
    window->native = std::move(native).value();
    // A new window takes on the current app menu.
    if (m_app_menu) {
        // A window that cannot show the menu bar is still a window.
        (void)window->native->set_menu(m_app_menu);
    }
    {
        std::lock_guard lock(m_mutex);
        m_windows.push_back(window);
    }
    Window handle(shared_from_this(), window);
    // Facilities are told after the window is listed, so a lookup made from their callbacks finds
    // it.
    for (const auto& facility : facilities) {
        facility->on_window_created(handle);
    }
    return handle;
}

void AppCore::dispatch_window_event(const std::shared_ptr<WindowCore>& window,
                                    const WindowEvent& event) {
    Window handle(shared_from_this(), window);
    for (const auto& facility : facilities) {
        facility->on_window_event(handle, event);
    }
    for (const auto& handler : window_event_handlers) {
        handler(handle, event);
    }
}

void AppCore::close_window(const std::shared_ptr<WindowCore>& window, bool ask) {
    if (!window->native) {
        return;
    }
    if (ask) {
        WindowEvent request = WindowEvent::close_requested();
        dispatch_window_event(window, request);
        // A handler may have prevented the close, or closed the window itself, which leaves
        // `native` empty; either way there is nothing more to do.
        if (request.close_prevented() || !window->native) {
            return;
        }
    }
    window->native->destroy();
    window->native.reset();
    window->navigation_hook = nullptr;
    window->new_window_hook = nullptr;
    bool last = false;
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_windows, window);
        last = m_windows.empty();
    }
    // Destroyed goes out after the removal, so `all_windows` called from a handler no longer lists
    // this window.
    dispatch_window_event(window, WindowEvent::destroyed());
    if (last && m_phase.load() == Phase::Running) {
        // With no window left the application asks to end, as the user would expect; a handler
        // of `ExitRequested` may keep it running (a tray-only application).
        std::weak_ptr<AppCore> self = weak_from_this();
        // The request is posted instead of made directly, and the weak pointer turns it into
        // nothing if the core is gone by then.
        post([self] {
            if (auto core = self.lock()) {
                core->request_exit(std::nullopt);
            }
        });
    }
}

// --- Menus and trays ---------------------------------------------------------------------------

Result<std::optional<Menu>> AppCore::set_app_menu(Menu menu) {
    if (m_phase.load() == Phase::Ended) {
        return fail(kLoopClosed);
    }
    std::vector<std::shared_ptr<WindowCore>> windows;
    {
        std::lock_guard lock(m_mutex);
        // The list is copied so the native menu calls run outside the lock.
        windows = m_windows;
    }
    for (const auto& window : windows) {
        if (!window->native) {
            continue;
        }
        auto shown = window->native->set_menu(menu);
        if (!shown) {
            // On a failure, `m_app_menu` stays as it was, while windows handled before the failing
            // one already show the new menu.
            return fail(shown.error());
        }
    }
    std::optional<Menu> previous = std::move(m_app_menu);
    m_app_menu = std::move(menu);
    // The replaced menu goes back to the caller, or nothing if there was none.
    return previous;
}

void AppCore::menu_activated(const std::string& id) {
    AppHandle app = handle();
    MenuEvent event{id};
    // A handler added by another handler sees the next event, not this one.
    const std::size_t count = m_menu_handlers.size();
    // The bound is re-checked against the current size, and each handler is copied, because a
    // handler may change the list while it runs.
    for (std::size_t i = 0; i < count && i < m_menu_handlers.size(); ++i) {
        MenuEventHandler handler = m_menu_handlers[i];
        handler(app, event);
    }
}

Result<TrayIcon> AppCore::add_tray(std::shared_ptr<TrayCore> tray, MenuEventHandler handler) {
    if (m_phase.load() == Phase::Ended) {
        return fail(kLoopClosed);
    }
    // A duplicate id fails before the backend is asked for anything.
    if (find_tray(tray->id)) {
        return fail("a tray icon with the id `" + tray->id + "` already exists");
    }
    TrayIcon handle(shared_from_this(), tray);
    auto native = m_backend->create_tray(handle);
    if (!native) {
        return fail(native.error());
    }
    tray->native = std::move(native).value();
    {
        std::lock_guard lock(m_mutex);
        m_trays.push_back(tray);
    }
    if (handler) {
        // Menu handlers are not tied to a tray: `menu_activated` passes every activation to all of
        // them.
        m_menu_handlers.push_back(std::move(handler));
    }
    return handle;
}

std::optional<TrayIcon> AppCore::find_tray(std::string_view id) {
    std::lock_guard lock(m_mutex);
    for (const auto& tray : m_trays) {
        if (tray->id == id) {
            return TrayIcon(shared_from_this(), tray);
        }
    }
    return std::nullopt;
}

void WindowCore::close_requested() {
    // Once the core is gone, window callbacks do nothing.
    if (auto core = app.lock()) {
        core->close_window(shared_from_this(), true);
    }
}

void WindowCore::window_event(const WindowEvent& event) {
    if (auto core = app.lock()) {
        core->dispatch_window_event(shared_from_this(), event);
    }
}

bool WindowCore::navigation_starting(const url::Url& url) {
    // Without a hook, every navigation is allowed.
    if (!navigation_hook) {
        return true;
    }
    // A copy: the hook may replace itself or close the window while it runs.
    NavigationHook hook = navigation_hook;
    return hook(url);
}

NewWindowResponse WindowCore::new_window_requested(const url::Url& url,
                                                   const NewWindowFeatures& features) {
    if (!new_window_hook) {
        // Without a hook, every new window is allowed.
        return NewWindowResponse::allow();
    }
    NewWindowHook hook = new_window_hook;
    return hook(url, features);
}

void WindowCore::ipc(IpcRequest request, std::function<void(IpcReply)> reply) {
    if (auto core = app.lock()) {
        core->handle_ipc(shared_from_this(), std::move(request), std::move(reply));
    }
}

// --- IPC and local pages -----------------------------------------------------------------------

Result<url::Url> AppCore::initial_url(const std::string& page) const {
    if (auto absolute = url::Url::parse(page)) {
        return std::move(*absolute);
    }
    // A page that is not an absolute URL resolves against the local root; for example,
    // "index.html" becomes the root followed by "index.html".
    if (auto local = url::Url::parse(page, &m_local_root)) {
        return std::move(*local);
    }
    return fail("the initial page `" + page + "` is neither a URL nor a local page");
}

LocalPageResponse AppCore::serve_local_page(std::string_view path) const {
    return m_local_pages.serve(path);
}

Result<void> AppCore::add_capability(const config::Capability& capability) {
    std::lock_guard lock(m_permissions_mutex);
    return config::add_capability(m_permissions, capability);
}

InvokeState::~InvokeState() {
    // The page still gets an answer, an error, when the call is dropped without one.
    if (!answered.load()) {
        answer(IpcReply{false, unanswered_error(command)});
    }
}

void InvokeState::answer(IpcReply reply) {
    // The first answer wins, and later ones are dropped.
    if (answered.exchange(true)) {
        return;
    }
    deliver(std::move(reply));
}

bool AppCore::command_allowed(const std::string& window_label, const std::string& page_url,
                              std::string_view command) {
    std::string_view manifest_key = config::app_manifest_key;
    std::string_view name = command;
    // A name of the form "facility.command" is checked against that facility's manifest key; any
    // other name is checked against the application's.
    if (auto split = split_facility_command(command)) {
        manifest_key = split->facility;
        name = split->command;
    }
    auto page = url::Url::parse(page_url);
    // A page URL that does not parse counts as remote.
    const bool local = page && is_local_page(*page);
    std::lock_guard lock(m_permissions_mutex);
    return config::check_command(
               m_permissions,
               config::CommandCall{window_label, page_url,
                                   local ? config::PageKind::Local : config::PageKind::Remote,
                                   manifest_key, name}) == config::CallDecision::Allowed;
}

void AppCore::handle_ipc(const std::shared_ptr<WindowCore>& window, IpcRequest request,
                         std::function<void(IpcReply)> reply) {
    auto state = std::make_shared<InvokeState>();
    // The state keeps the core alive while it exists, whereas `deliver` below holds only a weak
    // pointer and drops the answer once the core is gone.
    state->core = shared_from_this();
    state->window = Window(shared_from_this(), window);
    // An answer may come from any thread; the page learns it on the main thread.
    std::weak_ptr<AppCore> weak = weak_from_this();
    state->deliver = [weak, reply = std::move(reply)](IpcReply answer) {
        auto core = weak.lock();
        if (!core) {
            return;
        }
        if (core->is_main_thread()) {
            reply(std::move(answer));
            return;
        }
        (void)core->post(
            [reply, answer = std::move(answer)]() mutable { reply(std::move(answer)); });
    };

    // Absent (null) arguments become an empty object; any other non-object is rejected further
    // down.
    state->args = request.args.is_null() ? nlohmann::json::object() : std::move(request.args);

    // This query is answered without a permission check of its own. It needs the object's
    // "command" member to be a string and replies with whether that command is allowed.
    if (request.command == command_allowed_query) {
        state->command = request.command;
        Invoke invoke(state);
        const nlohmann::json& args = state->args;
        const auto asked = args.find("command");  // the end for anything but an object
        if (asked == args.end() || !asked->is_string()) {
            invoke.reject(invalid_argument_error(request.command, "command", "expected a string"));
            return;
        }
        invoke.resolve(
            command_allowed(window->label, request.page_url, asked->get_ref<const std::string&>()));
        return;
    }

    // "<facility>.<command>" names a facility's command; anything else is the application's.
    std::string_view name = request.command;
    std::shared_ptr<Facility> facility;
    if (auto split = split_facility_command(name)) {
        name = split->command;
        state->facility = std::string(split->facility);
        // With several facilities of the same name, the last one wins. A facility-style name with
        // no matching facility leaves `facility` empty and still sets `state->facility`, so the
        // application's handler is not tried and the command ends up as not found.
        for (const auto& f : facilities) {
            if (f->name() == split->facility) {
                facility = f;
            }
        }
    }
    state->command = std::string(name);
    Invoke invoke(state);

    // The permission check uses the full command name, facility prefix included.
    if (!command_allowed(window->label, request.page_url, request.command)) {
        invoke.reject(command_not_allowed_error(request.command));
        return;
    }
    if (!state->args.is_object()) {
        invoke.reject(invalid_argument_error(request.command, "args", "expected an object"));
        return;
    }
    bool handled = false;
    if (facility) {
        handled = facility->on_command(invoke);
    } else if (!state->facility && command_handler) {
        // The handler is copied, so it may be replaced while it runs.
        CommandHandler handler = command_handler;
        handled = handler(invoke);
    }
    if (!handled) {
        // An unhandled or unroutable command is rejected as not found.
        invoke.reject(command_not_found_error(request.command));
    }
}

}  // namespace kelvo::shell::detail
