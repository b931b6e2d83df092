#include "shell/detail/core.h"

#include <algorithm>
#include <utility>

#include "base/panic.h"

namespace kelvo::shell::detail {

namespace {

std::optional<Icon> icon_of(const config::RgbaImage& image) {
    if (!image.has_consistent_size()) {
        return std::nullopt;
    }
    auto icon = Icon::from_rgba(image.rgba.view(), image.width, image.height);
    return icon ? std::optional<Icon>(std::move(icon).value()) : std::nullopt;
}

}  // namespace

AppCore::AppCore(config::ShellContext context, std::shared_ptr<Backend> app_backend)
    : m_context(std::move(context)),
      m_window_icon(icon_of(m_context.window_icon)),
      m_backend(std::move(app_backend)),
      m_main_thread(std::this_thread::get_id()) {}

AppCore::~AppCore() = default;

std::shared_ptr<MenuNode> AppCore::new_node(MenuNode::Kind kind, std::string id, std::string text,
                                            bool enabled) {
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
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
    if (m_phase.load() != Phase::Built) {
        panic("an application runs only once");
    }
    m_run_handler = std::move(handler);
    m_main_thread = std::this_thread::get_id();
    m_phase = Phase::Running;
    m_backend->run([this] { start(); }, [this] { request_exit(0); });
    // The loop is closed: work posted from now on fails at once instead of waiting for a loop
    // that will not come back, while the exit handling below still runs here.
    emit_run_event(RunEvent::exit(m_exit_code));
    shutdown();
    return m_exit_code;
}

void AppCore::start() {
    for (const auto& settings : m_context.config.windows) {
        if (!settings.create_at_start) {
            continue;
        }
        auto window = create_window(settings);
        if (!window) {
            panic("Failed to setup app: error encountered while creating window `" +
                  settings.label + "`: " + window.error());
        }
    }
    if (setup_hook) {
        AppHandle app = handle();
        auto result = setup_hook(app);
        if (!result) {
            panic("Failed to setup app: error encountered during setup hook: " + result.error());
        }
    }
    emit_run_event(RunEvent::ready());
}

void AppCore::request_exit(std::optional<int> code) {
    if (m_phase.load() != Phase::Running || m_quitting) {
        return;
    }
    RunEvent event = RunEvent::exit_requested(code);
    emit_run_event(event);
    if (event.exit_prevented()) {
        return;
    }
    m_quitting = true;
    m_exit_code = code.value_or(0);
    m_backend->quit();
}

void AppCore::emit_run_event(const RunEvent& event) {
    AppHandle app = handle();
    for (const auto& facility : facilities) {
        facility->on_run_event(app, event);
    }
    if (m_run_handler) {
        m_run_handler(app, event);
    }
}

void AppCore::shutdown() {
    if (m_phase.exchange(Phase::Ended) == Phase::Ended) {
        return;
    }
    m_backend->close();
    std::vector<std::shared_ptr<WindowCore>> windows;
    std::vector<std::shared_ptr<TrayCore>> trays;
    {
        std::lock_guard lock(m_mutex);
        windows.swap(m_windows);
        trays.swap(m_trays);
    }
    for (const auto& window : windows) {
        if (window->native) {
            window->native->destroy();
            window->native.reset();
        }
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
    m_state.clear();
    facilities.clear();
}

// --- Windows -----------------------------------------------------------------------------------

std::optional<Window> AppCore::find_window(std::string_view label) {
    std::lock_guard lock(m_mutex);
    for (const auto& window : m_windows) {
        if (window->label == label) {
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

Result<Window> AppCore::create_window(const config::MainWindowSettings& settings) {
    if (m_phase.load() == Phase::Ended) {
        return fail(kLoopClosed);
    }
    if (auto usable = check_label(settings.label); !usable) {
        return fail(usable.error());
    }
    if (find_window(settings.label)) {
        return fail("a window with the label `" + settings.label + "` already exists");
    }
    WindowSpec spec;
    spec.settings = settings;
    if (!spec.settings.title) {
        spec.settings.title = std::string(kDefaultTitle);
    }
    spec.icon = m_window_icon;

    auto window = std::make_shared<WindowCore>(weak_from_this(), settings.label);
    auto native = m_backend->create_window(spec, *window);
    if (!native) {
        return fail(native.error());
    }
    window->native = std::move(native).value();
    if (m_app_menu) {
        // A window that cannot show the menu bar is still a window.
        (void)window->native->set_menu(m_app_menu);
    }
    {
        std::lock_guard lock(m_mutex);
        m_windows.push_back(window);
    }
    Window handle(shared_from_this(), window);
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
        if (request.close_prevented() || !window->native) {
            return;
        }
    }
    window->native->destroy();
    window->native.reset();
    bool last = false;
    {
        std::lock_guard lock(m_mutex);
        std::erase(m_windows, window);
        last = m_windows.empty();
    }
    dispatch_window_event(window, WindowEvent::destroyed());
    if (last && m_phase.load() == Phase::Running) {
        // With no window left the application asks to end, as the user would expect; a handler
        // of `ExitRequested` may keep it running (a tray-only application).
        std::weak_ptr<AppCore> self = weak_from_this();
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
        windows = m_windows;
    }
    for (const auto& window : windows) {
        if (!window->native) {
            continue;
        }
        auto shown = window->native->set_menu(menu);
        if (!shown) {
            return fail(shown.error());
        }
    }
    std::optional<Menu> previous = std::move(m_app_menu);
    m_app_menu = std::move(menu);
    return previous;
}

void AppCore::menu_activated(const std::string& id) {
    AppHandle app = handle();
    MenuEvent event{id};
    // A handler added by another handler sees the next event, not this one.
    const std::size_t count = m_menu_handlers.size();
    for (std::size_t i = 0; i < count && i < m_menu_handlers.size(); ++i) {
        MenuEventHandler handler = m_menu_handlers[i];
        handler(app, event);
    }
}

Result<TrayIcon> AppCore::add_tray(std::shared_ptr<TrayCore> tray, MenuEventHandler handler) {
    if (m_phase.load() == Phase::Ended) {
        return fail(kLoopClosed);
    }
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
    if (auto core = app.lock()) {
        core->close_window(shared_from_this(), true);
    }
}

void WindowCore::window_event(const WindowEvent& event) {
    if (auto core = app.lock()) {
        core->dispatch_window_event(shared_from_this(), event);
    }
}

}  // namespace kelvo::shell::detail
