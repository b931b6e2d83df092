// A window of the GTK backend: a GtkWindow holding the menu bar (when there is one) above a
// WebKitWebView.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "shell/detail/navigation_report.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/ipc.h"

namespace kelvo::shell::gtk {

namespace {

// The name of the engine's message handler that carries `invoke` calls.
constexpr const char* kIpcHandler = "kelvoIpc";

// The IPC object of the top frame. It keeps the run's secret in its closure, out of reach of the
// page and of frames; the engine's reply is an envelope, so that the promise settles with the
// shell's value exactly.
std::string ipc_script(const std::string& secret) {
    return "(function () {\n"
           "  var handler = window.webkit.messageHandlers." +
           std::string(kIpcHandler) +
           ";\n"
           "  var post = handler.postMessage.bind(handler);\n"
           "  var secret = \"" +
           secret +
           "\";\n"
           "  var invoke = function (command, args) {\n"
           "    return post({secret: secret, command: String(command),\n"
           "                 args: args === undefined ? null : args})\n"
           "      .then(function (reply) {\n"
           "        if (reply && reply.ok) { return reply.value; }\n"
           "        throw reply ? reply.value : null;\n"
           "      });\n"
           "  };\n"
           "  Object.defineProperty(window, \"" +
           std::string(ipc_global_name) +
           "\", {value: Object.freeze({invoke: invoke}), writable: false, configurable: false});\n"
           "})();\n";
}

bool same_secret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

std::uint32_t to_physical(double logical, double scale) {
    const double value = std::round(logical * scale);
    if (value <= 0) {
        return 0;
    }
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

int to_logical(std::uint32_t physical, double scale) {
    return static_cast<int>(std::lround(static_cast<double>(physical) / scale));
}

// X11 carries window positions in 16 bits and the server takes no window wider or taller than
// 32767: anything beyond would wrap on its way there. A position is given to GTK in the window's
// own units, which GDK multiplies by the window's scale on the way: it is bounded so that the
// product still fits.
int x11_position(std::int32_t physical, double scale) {
    const auto lowest = static_cast<long>(std::ceil(G_MINSHORT / scale));
    const auto highest = static_cast<long>(std::floor(G_MAXSHORT / scale));
    return static_cast<int>(std::clamp<long>(std::lround(physical / scale), lowest, highest));
}
int x11_length(int logical) {
    return std::clamp(logical, 1, static_cast<int>(G_MAXSHORT));
}

bool is_zoom_key(guint key) {
    switch (key) {
        case GDK_KEY_plus:
        case GDK_KEY_minus:
        case GDK_KEY_equal:
        case GDK_KEY_0:
        case GDK_KEY_KP_Add:
        case GDK_KEY_KP_Subtract:
        case GDK_KEY_KP_0:
            return true;
        default:
            return false;
    }
}

using HandlerList = std::vector<NavigationCompletedHandler>;

class GtkCoreWebview final : public NativeCoreWebview {
public:
    explicit GtkCoreWebview(std::shared_ptr<HandlerList> handlers)
        : m_handlers(std::move(handlers)) {}
    Result<void, NativeError> add_navigation_completed(
        NavigationCompletedHandler handler) override {
        m_handlers->push_back(std::move(handler));
        return {};
    }

private:
    std::shared_ptr<HandlerList> m_handlers;
};

class GtkController final : public NativeWebview {
public:
    explicit GtkController(std::shared_ptr<HandlerList> handlers)
        : m_core(std::make_shared<GtkCoreWebview>(std::move(handlers))) {}
    Result<std::shared_ptr<NativeCoreWebview>, NativeError> core_webview() override {
        return std::shared_ptr<NativeCoreWebview>(m_core);
    }

private:
    std::shared_ptr<GtkCoreWebview> m_core;
};

}  // namespace

class GtkNativeWindow final : public NativeWindow {
public:
    GtkNativeWindow(GtkBackend& backend, const WindowSpec& spec, WindowSink& sink)
        : m_backend(backend),
          m_sink(sink),
          m_label(spec.settings.label),
          m_zoom_hotkeys(spec.settings.zoom_hotkeys),
          m_reloads(backend.options().reload_limits),
          m_handlers(std::make_shared<HandlerList>()),
          m_controller(m_handlers) {
        const config::MainWindowSettings& w = spec.settings;
        m_content = webkit_user_content_manager_new();
        add_script(ipc_script(backend.ipc_secret()), InitScript::Frames::MainFrameOnly);
        for (const auto& script : spec.scripts) {
            add_script(script.text, script.frames);
        }
        webkit_user_content_manager_register_script_message_handler_with_reply(
            m_content, kIpcHandler, nullptr);
        g_signal_connect(
            m_content, (std::string("script-message-with-reply-received::") + kIpcHandler).c_str(),
            G_CALLBACK(on_ipc_message), this);

        WebKitSettings* settings = webkit_settings_new();
        if (w.user_agent) {
            webkit_settings_set_user_agent(settings, w.user_agent->c_str());
        }
        webkit_settings_set_enable_developer_extras(settings, w.devtools.value_or(false));
        webkit_settings_set_enable_javascript(settings, !w.javascript_disabled);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              backend.web_context(), "user-content-manager",
                                              m_content, "settings", settings, nullptr));
        g_object_unref(settings);

        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(m_window);
        gtk_window_set_title(window, w.title.value_or("").c_str());
        gtk_window_set_default_size(window, static_cast<int>(std::lround(w.width)),
                                    static_cast<int>(std::lround(w.height)));
        gtk_window_set_resizable(window, w.resizable);
        gtk_window_set_decorated(window, w.decorated);
        gtk_window_set_deletable(window, w.closable);
        gtk_window_set_accept_focus(window, w.focusable);
        gtk_window_set_skip_taskbar_hint(window, w.skip_taskbar);
        gtk_window_set_keep_above(window, w.always_on_top);
        gtk_window_set_keep_below(window, w.always_on_bottom);
        if (spec.icon) {
            GdkPixbuf* icon = pixbuf_of(*spec.icon);
            gtk_window_set_icon(window, icon);
            g_object_unref(icon);
        }
        // The minimum size is the web view's; the menu bar comes on top of it.
        if (w.min_width || w.min_height) {
            gtk_widget_set_size_request(GTK_WIDGET(m_view),
                                        static_cast<int>(std::lround(w.min_width.value_or(-1))),
                                        static_cast<int>(std::lround(w.min_height.value_or(-1))));
        }
        if (w.max_width || w.max_height) {
            GdkGeometry hints{};
            hints.max_width =
                w.max_width ? static_cast<int>(std::lround(*w.max_width)) : G_MAXSHORT;
            hints.max_height =
                w.max_height ? static_cast<int>(std::lround(*w.max_height)) : G_MAXSHORT;
            gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MAX_SIZE);
        }
        if (w.position) {
            gtk_window_move(window, static_cast<int>(std::lround(w.position->x)),
                            static_cast<int>(std::lround(w.position->y)));
        } else if (w.centered) {
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        }

        m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_end(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(m_window), m_box);
        gtk_widget_show_all(m_box);

        g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
        g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
        g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
        g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
        g_signal_connect(m_window, "key-press-event", G_CALLBACK(on_key_press), this);
        g_signal_connect(m_view, "event", G_CALLBACK(on_view_event), this);
        g_signal_connect(m_view, "size-allocate", G_CALLBACK(on_size_allocate), this);
        g_signal_connect(m_view, "notify::zoom-level", G_CALLBACK(on_zoom_level), this);
        g_signal_connect(m_view, "notify::uri", G_CALLBACK(on_uri_changed), this);
        g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(m_view, "resource-load-started", G_CALLBACK(on_resource_load_started),
                         this);
        g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), this);
        g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
        g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         this);
        g_signal_connect(m_view, "notify::is-web-process-responsive",
                         G_CALLBACK(on_web_process_responsive), this);

        if (w.maximized) {
            gtk_window_maximize(window);
        }
        if (w.fullscreen) {
            gtk_window_fullscreen(window);
        }
        if (w.visible) {
            if (w.focused && w.focusable) {
                gtk_window_present(window);
            } else {
                gtk_widget_show(m_window);
            }
        }

        // The first page loads once the creator has stored the window, like every later one.
        navigate_later(spec.initial_url.href());
    }

    ~GtkNativeWindow() override { destroy(); }

    GtkWindow* window() { return GTK_WINDOW(m_window); }
    WebKitWebView* view() { return m_view; }
    GtkMenuBar* menu_bar() { return m_menu_bar ? GTK_MENU_BAR(m_menu_bar) : nullptr; }

    // --- NativeWindow.
    Result<std::string> title() override {
        const char* text = gtk_window_get_title(window());
        return std::string(text ? text : "");
    }
    Result<void> set_title(const std::string& title) override {
        gtk_window_set_title(window(), title.c_str());
        return {};
    }
    Result<void> show() override {
        gtk_widget_show(m_window);
        return {};
    }
    Result<void> hide() override {
        gtk_widget_hide(m_window);
        return {};
    }
    Result<void> focus() override {
        if (gtk_widget_get_visible(m_window) && !m_minimized) {
            gtk_window_present(window());
        }
        return {};
    }
    Result<void> minimize() override {
        gtk_window_iconify(window());
        return {};
    }
    Result<void> unminimize() override {
        gtk_window_deiconify(window());
        return {};
    }
    Result<void> maximize() override {
        m_requested.reset();  // the display decides the size now
        gtk_window_maximize(window());
        return {};
    }
    Result<void> unmaximize() override {
        gtk_window_unmaximize(window());
        return {};
    }
    Result<bool> is_visible() override {
        return static_cast<bool>(gtk_widget_get_visible(m_window));
    }
    Result<bool> is_minimized() override { return m_minimized; }
    Result<bool> is_maximized() override {
        return static_cast<bool>(gtk_window_is_maximized(window()));
    }
    Result<bool> is_focused() override { return static_cast<bool>(gtk_window_is_active(window())); }
    Result<bool> is_decorated() override {
        return static_cast<bool>(gtk_window_get_decorated(window()));
    }
    Result<bool> is_fullscreen() override { return m_fullscreen; }
    Result<double> scale_factor() override { return scale(); }

    Result<PhysicalSize> inner_size() override { return inner(); }
    Result<void> set_inner_size(PhysicalSize size) override {
        const double s = scale();
        gtk_window_unmaximize(window());
        const std::pair<int, int> content{
            x11_length(to_logical(size.width, s)),
            x11_length(std::max(1, to_logical(size.height, s)) + menu_bar_height())};
        gtk_window_resize(window(), content.first, content.second);
        // The window takes the new size when the display confirms it; until then it is the
        // size asked for.
        m_requested = content;
        m_unconfirmed = 0;
        return {};
    }
    Result<PhysicalPosition> outer_position() override {
        int x = 0;
        int y = 0;
        gtk_window_get_position(window(), &x, &y);
        const double s = scale();
        return PhysicalPosition{static_cast<std::int32_t>(std::lround(x * s)),
                                static_cast<std::int32_t>(std::lround(y * s))};
    }
    Result<void> set_outer_position(PhysicalPosition position) override {
        const double s = scale();
        gtk_window_move(window(), x11_position(position.x, s), x11_position(position.y, s));
        return {};
    }
    Result<PhysicalSize> outer_size() override {
        auto [width, height] = content_size();
        // What the window manager's decorations add, once it has framed the window.
        GdkWindow* gdk = gtk_widget_get_window(m_window);
        if (gdk != nullptr && gtk_widget_get_mapped(m_window)) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(gdk, &frame);
            width += std::max(0, frame.width - gdk_window_get_width(gdk));
            height += std::max(0, frame.height - gdk_window_get_height(gdk));
        }
        const double s = scale();
        return PhysicalSize{to_physical(width, s), to_physical(height, s)};
    }
    // In the window's own scale, as its position is.
    Result<std::vector<WorkArea>> work_areas() override {
        GdkDisplay* display = gtk_widget_get_display(m_window);
        const double s = scale();
        std::vector<WorkArea> areas;
        for (int i = 0, count = gdk_display_get_n_monitors(display); i < count; ++i) {
            GdkMonitor* monitor = gdk_display_get_monitor(display, i);
            GdkRectangle work{};
            gdk_monitor_get_workarea(monitor, &work);
            areas.push_back({{static_cast<std::int32_t>(std::lround(work.x * s)),
                              static_cast<std::int32_t>(std::lround(work.y * s))},
                             {to_physical(work.width, s), to_physical(work.height, s)},
                             gdk_monitor_is_primary(monitor) != FALSE});
        }
        return areas;
    }
    Result<std::string> url() override {
        const char* uri = webkit_web_view_get_uri(m_view);
        return std::string(uri ? uri : "");
    }
    Result<void> navigate(const url::Url& target) override {
        navigate_later(target.href());
        return {};
    }
    Result<void> with_native_webview(const std::function<void(NativeWebview&)>& routine) override {
        routine(m_controller);
        return {};
    }
    Result<void> set_menu(const std::optional<Menu>& menu) override {
        if (m_menu_bar) {
            gtk_widget_destroy(m_menu_bar);
            m_menu_bar = nullptr;
        }
        if (menu) {
            m_menu_bar = build_menu_bar(m_backend, *menu);
            gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
            gtk_box_reorder_child(GTK_BOX(m_box), m_menu_bar, 0);
            gtk_widget_show_all(m_menu_bar);
        }
        return {};
    }
    void destroy() override {
        if (!m_window) {
            return;
        }
        m_backend.forget(this);
        m_alive.reset();
        g_signal_handlers_disconnect_by_data(m_content, this);
        g_signal_handlers_disconnect_by_data(m_view, this);
        g_signal_handlers_disconnect_by_data(m_window, this);
        webkit_user_content_manager_unregister_script_message_handler(m_content, kIpcHandler);
        gtk_widget_destroy(m_window);
        g_object_unref(m_content);
        m_window = nullptr;
        m_view = nullptr;
        m_menu_bar = nullptr;
        m_content = nullptr;
    }

private:
    void add_script(const std::string& text, InitScript::Frames frames) {
        WebKitUserScript* script = webkit_user_script_new(
            text.c_str(),
            frames == InitScript::Frames::MainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME
                                                        : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content, script);
        webkit_user_script_unref(script);
    }

    double scale() const { return m_window ? gtk_widget_get_scale_factor(m_window) : 1.0; }

    // The menu bar's height as laid out above the web view: its natural height, known before
    // any layout pass.
    int menu_bar_height() const {
        if (!m_menu_bar || !gtk_widget_get_visible(m_menu_bar)) {
            return 0;
        }
        int natural = 0;
        gtk_widget_get_preferred_height(m_menu_bar, nullptr, &natural);
        return natural;
    }

    // The window's content area (menu bar and web view), in logical pixels: the size last asked
    // for while the display has not confirmed it, else the window's own.
    std::pair<int, int> content_size() const {
        if (m_requested) {
            return *m_requested;
        }
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        return {width, height};
    }

    // The inner size: the content area under the menu bar, where the web view is.
    PhysicalSize inner() const {
        const double s = scale();
        const auto [width, height] = content_size();
        return {to_physical(width, s), to_physical(std::max(0, height - menu_bar_height()), s)};
    }

    void report_size() {
        const PhysicalSize size = inner();
        if (!m_size || *m_size != size) {
            m_size = size;
            m_sink.window_event(WindowEvent::resized(size));
        }
    }

    void navigate_later(std::string href) {
        std::weak_ptr<bool> alive = m_alive;
        m_backend.post([this, alive, href = std::move(href)] {
            if (alive.lock()) {
                m_requested_load = href;
                webkit_web_view_load_uri(m_view, href.c_str());
            }
        });
    }

    // Tells the navigation-completed handlers, from a task of its own.
    void report(bool success, WebErrorStatus status) {
        auto args = std::make_shared<detail::NavigationReport>(success, status);
        m_backend.post([handlers = m_handlers, args] {
            const HandlerList current = *handlers;
            for (const auto& handler : current) {
                (void)handler(args.get());
            }
        });
    }

    // Asks the navigation hook about the main frame's load of `uri` (its start, a redirect, or a
    // response of an address the hook has not seen) and remembers the answer for the load. A
    // refused load is reported as cancelled; the caller stops it.
    bool judge_main_load(const std::string& uri) {
        auto target = url::Url::parse(uri);
        std::weak_ptr<bool> alive = m_alive;
        const bool allowed = target && m_sink.navigation_starting(*target);
        if (!alive.lock()) {
            return false;
        }
        m_main_load = MainLoad{uri, allowed};
        if (!allowed && !m_failed) {
            m_failed = true;
            report(false, WebErrorStatus::OperationCanceled);
        }
        return allowed;
    }

    // Whether the hook has answered for the main frame's load of `uri` already.
    bool judged(const std::string& uri) const {
        auto without_fragment = [](const std::string& text) {
            return text.substr(0, text.find('#'));
        };
        return m_main_load && without_fragment(m_main_load->uri) == without_fragment(uri);
    }

    // The main frame's load of the web view's current address: asked about at its start and at
    // each redirect; a refused one is stopped before anything of it is shown.
    void judge_current_main_load() {
        const char* raw = webkit_web_view_get_uri(m_view);
        judge_and_stop(raw ? raw : "");
    }
    void judge_and_stop(const std::string& uri) {
        std::weak_ptr<bool> alive = m_alive;
        if (!judge_main_load(uri) && alive.lock()) {
            webkit_web_view_stop_loading(m_view);
        }
    }

    // Whether the main frame may show the response to its request for `uri`: only what the hook
    // let through. An address it was not asked about (it has not seen this load start) is put to
    // it now.
    bool main_response_allowed(const std::string& uri) {
        if (judged(uri)) {
            return m_main_load->allowed;
        }
        return judge_main_load(uri);
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        // The core decides; it destroys the window through `destroy` when nobody refuses.
        static_cast<GtkNativeWindow*>(data)->m_sink.close_requested();
        return TRUE;
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkNativeWindow*>(data)->m_sink.window_event(WindowEvent::focused(true));
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkNativeWindow*>(data)->m_sink.window_event(WindowEvent::focused(false));
        return FALSE;
    }
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        if (self->m_requested) {
            // The size asked for has come, or the window manager has chosen another one (a
            // configuration from before the request may come first).
            if (*self->m_requested == std::pair<int, int>{event->width, event->height} ||
                ++self->m_unconfirmed >= 2) {
                self->m_requested.reset();
            }
        }
        std::weak_ptr<bool> alive = self->m_alive;
        self->report_size();
        if (!alive.lock()) {
            return FALSE;
        }
        auto position = self->outer_position();
        if (position && (!self->m_position || *self->m_position != *position)) {
            self->m_position = *position;
            self->m_sink.window_event(WindowEvent::moved(*position));
        }
        return FALSE;
    }
    static void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
        static_cast<GtkNativeWindow*>(data)->report_size();
    }
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        self->m_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        self->m_fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
            self->m_requested.reset();
        }
        return FALSE;
    }
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        return !self->m_zoom_hotkeys && (event->state & GDK_CONTROL_MASK) &&
               is_zoom_key(event->keyval);
    }
    static gboolean on_view_event(GtkWidget*, GdkEvent* event, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        if (self->m_zoom_hotkeys) {
            return FALSE;
        }
        // Pinch gestures and control-wheel zooming stay off.
        if (event->type == GDK_TOUCHPAD_PINCH) {
            return TRUE;
        }
        return event->type == GDK_SCROLL && (event->scroll.state & GDK_CONTROL_MASK);
    }
    static void on_zoom_level(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        if (!self->m_zoom_hotkeys && webkit_web_view_get_zoom_level(self->m_view) != 1.0) {
            webkit_web_view_set_zoom_level(self->m_view, 1.0);
        }
    }
    // A load of the main frame's document (its main resource) reaches the network: its address
    // goes to the navigation hook, and so does each redirect of it.
    static void on_resource_load_started(WebKitWebView* view, WebKitWebResource* resource,
                                         WebKitURIRequest* request, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        if (resource != webkit_web_view_get_main_resource(view)) {
            return;
        }
        g_signal_connect_data(
            resource, "sent-request", G_CALLBACK(on_main_request_sent),
            new RedirectWatch{self->m_alive, self},
            [](gpointer watch, GClosure*) { delete static_cast<RedirectWatch*>(watch); },
            GConnectFlags(0));
        const char* raw = webkit_uri_request_get_uri(request);
        const std::string uri = raw ? raw : "";
        if (!self->m_failed && !self->judged(uri)) {
            self->judge_and_stop(uri);
        }
    }
    struct RedirectWatch {
        std::weak_ptr<bool> alive;
        GtkNativeWindow* window;
    };
    static void on_main_request_sent(WebKitWebResource*, WebKitURIRequest* request,
                                     WebKitURIResponse* redirected, gpointer data) {
        auto* watch = static_cast<RedirectWatch*>(data);
        if (!redirected || !watch->alive.lock()) {
            return;
        }
        GtkNativeWindow* self = watch->window;
        const char* raw = webkit_uri_request_get_uri(request);
        const std::string uri = raw ? raw : "";
        // The response to it may have been put to the hook already.
        if (!self->m_failed && !self->judged(uri)) {
            self->judge_and_stop(uri);
        }
    }

    static void on_uri_changed(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        if (self->m_provisional) {
            return;
        }
        // A navigation within the document moves the committed URL too.
        const char* uri = webkit_web_view_get_uri(self->m_view);
        self->m_committed_uri = uri ? uri : "";
    }
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        switch (event) {
            case WEBKIT_LOAD_STARTED: {
                self->m_provisional = true;
                // A load of the shell's own has its address already; one a page started is asked
                // about when its document's request is made (`resource-load-started`), when its
                // response comes, or when it fails or commits, whichever the engine tells first.
                const char* uri = webkit_web_view_get_uri(self->m_view);
                if (self->m_requested_load && uri && *self->m_requested_load == uri) {
                    self->m_requested_load.reset();
                    self->judge_current_main_load();
                }
                break;
            }
            case WEBKIT_LOAD_REDIRECTED:
                break;  // asked about when the redirected request is made
            case WEBKIT_LOAD_COMMITTED: {
                self->m_provisional = false;
                self->m_reloads.committed();  // a live process shows a document again
                const std::string previous = self->m_committed_uri;
                const char* uri = webkit_web_view_get_uri(self->m_view);
                self->m_committed_uri = uri ? uri : "";
                if (!self->judged(self->m_committed_uri)) {
                    // A document that came from no request (about:blank): asked about now; a
                    // refused one gives way to the page shown before.
                    std::weak_ptr<bool> alive = self->m_alive;
                    if (!self->judge_main_load(self->m_committed_uri) && alive.lock()) {
                        webkit_web_view_stop_loading(self->m_view);
                        if (!previous.empty()) {
                            self->navigate_later(previous);
                        }
                    }
                }
                break;
            }
            case WEBKIT_LOAD_FINISHED:
                self->m_provisional = false;
                self->m_reloads.answered();
                if (!self->m_failed) {
                    self->report(true, WebErrorStatus::Unknown);
                }
                // The next load is a new one, whether or not the engine tells it started.
                self->m_failed = false;
                self->m_main_load.reset();
                break;
        }
    }
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing, GError* error,
                                   gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        if (!self->m_failed && !self->judged(failing ? failing : "")) {
            // A load that ended before the hook was asked about it (no request made, or the
            // engine told its failure first): asked now, so that a refused one is reported as
            // such and an outside address still reaches the system's handler.
            std::weak_ptr<bool> alive = self->m_alive;
            self->judge_main_load(failing ? failing : "");
            if (!alive.lock()) {
                return TRUE;
            }
        }
        if (!self->m_failed) {
            self->m_failed = true;
            self->report(false, error ? web_error_status(error->domain, error->code,
                                                         error->message ? error->message : "")
                                      : WebErrorStatus::Unknown);
        }
        // No error page of the engine's: the host decides what the window shows.
        return TRUE;
    }
    static gboolean on_tls_failed(WebKitWebView*, gchar*, GTlsCertificate*,
                                  GTlsCertificateFlags errors, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        if (!self->m_failed) {
            self->m_failed = true;
            self->report(false, tls_error_status(errors));
        }
        return TRUE;
    }
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
                const char* raw = webkit_uri_request_get_uri(
                    webkit_response_policy_decision_get_request(response));
                std::weak_ptr<bool> alive = self->m_alive;
                if (!self->main_response_allowed(raw ? raw : "") || !alive.lock()) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
            }
            // What the engine cannot show is not loaded at all (were it turned into a download,
            // the web context would cancel that: see `cancel_download`).
            if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            // The engine asks here for the navigations of every frame alike, without saying
            // whose they are, so nothing is decided here: the main frame's loads are put to the
            // navigation hook when they start and at each redirect (`load-changed`, which is
            // the main frame's alone), and their responses are held until it has said yes. A
            // frame's own navigations stay in the frame, under the engine's and the page's
            // policy.
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::weak_ptr<bool> alive = self->m_alive;
        const auto kind = self->ask_new_window(uri ? uri : "");
        if (!alive.lock()) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (kind == NewWindowResponse::Kind::Allow) {
            // The engine asks for the view next (`create`).
            self->m_popup_allowed = uri ? uri : "";
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const std::string uri = raw ? raw : "";
        if (self->m_popup_allowed && *self->m_popup_allowed == uri) {
            self->m_popup_allowed.reset();
            return open_popup(view);
        }
        self->m_popup_allowed.reset();
        std::weak_ptr<bool> alive = self->m_alive;
        const auto kind = self->ask_new_window(uri);
        if (kind == NewWindowResponse::Kind::Allow && alive.lock()) {
            return open_popup(view);
        }
        // Nothing opens here: the application made its own window, or refused.
        return nullptr;
    }

    // The web process ended (a crash, the memory limit, or the end we asked for): the view would
    // stay frozen on its last frame, so the page it showed loads again, in a new process, unless
    // that has happened too often of late (`ReloadRule`).
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        std::string kind;
        ReloadRule::Action action = ReloadRule::Action::Reload;
        if (self->m_ending_unresponsive) {
            kind = "web-process-unresponsive";  // the reload was decided when it was ended
        } else {
            if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
                kind = "web-process-exceeded-memory-limit";
            } else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
                kind = "web-process-terminated-by-api";
            } else {
                kind = "web-process-crashed";
            }
            action = self->m_reloads.exited(std::chrono::steady_clock::now());
        }
        self->m_ending_unresponsive = false;
        ++self->m_unresponsive_round;
        // The page shown, read before the view lets go of it.
        const char* current = webkit_web_view_get_uri(self->m_view);
        std::string page =
            !self->m_committed_uri.empty() ? self->m_committed_uri : (current ? current : "");
        std::weak_ptr<bool> alive = self->m_alive;
        self->m_sink.window_event(
            WindowEvent::web_process_failed(kind, std::string(reload_action_name(action))));
        if (!alive.lock()) {
            return;
        }
        if (action == ReloadRule::Action::Reload) {
            self->reload_page(page);
            return;
        }
        // Refused: the view stays without a process until the bound allows a reload.
        self->m_refused = {std::move(kind), std::move(page)};
        self->schedule_reload();
    }
    // The page, in a new web process.
    void reload_page(const std::string& page) {
        if (!page.empty()) {
            navigate_later(page);
        }
    }
    // One reload for the moment the bound allows it again, while the page stays without a
    // process. A process that does not answer is the looks' business (`still_unresponsive`).
    void schedule_reload() {
        const auto at = m_reloads.retry_at();
        if (!at || m_reload_scheduled) {
            return;
        }
        m_reload_scheduled = true;
        std::weak_ptr<bool> alive = m_alive;
        m_backend.post_after(until(*at), [this, alive] {
            if (!alive.lock()) {
                return;
            }
            m_reload_scheduled = false;
            if (!webkit_web_view_get_is_web_process_responsive(m_view)) {
                return;
            }
            const auto action = m_reloads.retry(std::chrono::steady_clock::now());
            if (action != ReloadRule::Action::Reload) {
                schedule_reload();  // early, or the page came back meanwhile
                return;
            }
            const RefusedReload refused = m_refused;
            std::weak_ptr<bool> still = m_alive;
            m_sink.window_event(WindowEvent::web_process_failed(
                refused.kind, std::string(reload_action_name(action))));
            if (still.lock()) {
                reload_page(refused.page);
            }
        });
    }
    // How long until `at`, rounded up so that a timer never fires before it.
    static std::chrono::milliseconds until(std::chrono::steady_clock::time_point at) {
        const auto left = at - std::chrono::steady_clock::now();
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::ceil<std::chrono::milliseconds>(left));
    }

    // A web process that stops answering is looked at again while it stays so; once that has
    // gone on for the rule's limit it is ended, and brought back as one that crashed.
    static void on_web_process_responsive(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        const std::uint64_t round = ++self->m_unresponsive_round;
        if (webkit_web_view_get_is_web_process_responsive(self->m_view)) {
            self->m_reloads.answered();
            return;
        }
        self->still_unresponsive(round);
    }
    // WebKit says so once: the backend looks again while it stays so, also once a reload was
    // refused, so that the page reloads as soon as the bound allows.
    void still_unresponsive(std::uint64_t round) {
        const auto action = m_reloads.unresponsive(std::chrono::steady_clock::now());
        if (action == ReloadRule::Action::Reload) {
            m_ending_unresponsive = true;
            webkit_web_view_terminate_web_process(m_view);
            return;
        }
        std::weak_ptr<bool> alive = m_alive;
        if (action == ReloadRule::Action::Stop) {
            // Reloaded too often of late: the page stays as it is for now.
            m_sink.window_event(WindowEvent::web_process_failed(
                "web-process-unresponsive", std::string(reload_action_name(action))));
            if (!alive.lock()) {
                return;
            }
        }
        // Often enough for the looks to make one episode, and to see it go on for the limit.
        const auto& limits = m_reloads.limits();
        auto next = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(limits.unresponsive, limits.silence) / 2);
        if (const auto at = m_reloads.retry_at()) {
            next = std::min(next, until(*at));
        }
        m_backend.post_after(next, [this, alive, round] {
            if (alive.lock() && m_unresponsive_round == round &&
                !webkit_web_view_get_is_web_process_responsive(m_view)) {
                still_unresponsive(round);
            }
        });
    }

    NewWindowResponse::Kind ask_new_window(const std::string& uri) {
        auto target = url::Url::parse(uri);
        if (!target) {
            return NewWindowResponse::Kind::Deny;
        }
        NewWindowResponse response = m_sink.new_window_requested(*target, NewWindowFeatures{});
        if (response.kind() == NewWindowResponse::Kind::Create && response.window()) {
            (void)response.window()->navigate(*target);
        }
        return response.kind();
    }

    // A window of the engine's own for a page the new-window hook let open.
    static GtkWidget* open_popup(WebKitWebView* opener) {
        GtkWidget* popup = webkit_web_view_new_with_related_view(opener);
        g_signal_connect(popup, "ready-to-show", G_CALLBACK(on_popup_ready), nullptr);
        g_signal_connect(popup, "close", G_CALLBACK(on_popup_close), nullptr);
        return popup;
    }
    static void on_popup_ready(WebKitWebView* view, gpointer) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
    }
    static void on_popup_close(WebKitWebView* view, gpointer) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        gtk_widget_destroy(gtk_widget_is_toplevel(top) ? top : GTK_WIDGET(view));
    }

    static gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<GtkNativeWindow*>(data);
        char* text = jsc_value_to_json(value, 0);
        nlohmann::json message =
            nlohmann::json::parse(text ? text : "", nullptr, /*allow_exceptions=*/false);
        g_free(text);
        JSCContext* context = jsc_value_get_context(value);
        auto answer = [reply = webkit_script_message_reply_ref(reply),
                       context = JSC_CONTEXT(g_object_ref(context))](IpcReply result) mutable {
            if (!reply) {
                return;
            }
            const std::string envelope =
                nlohmann::json{{"ok", result.ok}, {"value", std::move(result.value)}}.dump(
                    -1, ' ', false, nlohmann::json::error_handler_t::replace);
            JSCValue* js = jsc_value_new_from_json(context, envelope.c_str());
            webkit_script_message_reply_return_value(reply, js);
            g_object_unref(js);
            webkit_script_message_reply_unref(reply);
            reply = nullptr;
            g_object_unref(context);
        };
        // Settles the page's promise once, whoever drops the last copy.
        auto shared = std::make_shared<decltype(answer)>(std::move(answer));
        auto deliver = [shared](IpcReply result) { (*shared)(std::move(result)); };

        const bool well_formed = message.is_object() && message.contains("secret") &&
                                 message["secret"].is_string() && message.contains("command") &&
                                 message["command"].is_string();
        std::string command =
            message.is_object() && message.contains("command") && message["command"].is_string()
                ? message["command"].get<std::string>()
                : std::string();
        if (!well_formed ||
            !same_secret(message["secret"].get<std::string>(), self->m_backend.ipc_secret())) {
            // A frame, or a page that reached the engine's handler by itself.
            deliver(IpcReply{false, command_not_allowed_error(command)});
            return TRUE;
        }
        nlohmann::json args = message.contains("args") ? message["args"] : nlohmann::json();
        self->m_sink.ipc(IpcRequest{std::move(command), std::move(args), self->m_committed_uri},
                         deliver);
        return TRUE;
    }

    GtkBackend& m_backend;
    WindowSink& m_sink;
    const std::string m_label;
    const bool m_zoom_hotkeys;
    // Reset when the window is destroyed; tasks and callbacks check it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    GtkWidget* m_window = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    WebKitWebView* m_view = nullptr;
    WebKitUserContentManager* m_content = nullptr;

    bool m_minimized = false;
    bool m_fullscreen = false;
    std::optional<PhysicalSize> m_size;
    // The content size last asked for and not yet confirmed, and how many configurations of
    // another size have come since.
    std::optional<std::pair<int, int>> m_requested;
    int m_unconfirmed = 0;
    std::optional<PhysicalPosition> m_position;

    // The main frame's load: whether one is under way and not committed, whether it failed.
    bool m_provisional = false;
    bool m_failed = false;
    std::string m_committed_uri;
    // What the navigation hook said about the main frame's load under way, at its last address.
    struct MainLoad {
        std::string uri;
        bool allowed = false;
    };
    std::optional<MainLoad> m_main_load;
    // The address of the load the shell itself asked for last.
    std::optional<std::string> m_requested_load;
    std::optional<std::string> m_popup_allowed;
    // The web process: when the page reloads after it failed, whether the host is ending it for
    // not answering, and a count that moves on whenever its responsiveness changes or it ends (a
    // pending look checks it is still current).
    ReloadRule m_reloads;
    bool m_ending_unresponsive = false;
    std::uint64_t m_unresponsive_round = 0;
    // A refused page's reload, scheduled for when the bound allows it: what it recovers from, and
    // the page.
    struct RefusedReload {
        std::string kind;
        std::string page;
    };
    bool m_reload_scheduled = false;
    RefusedReload m_refused;

    std::shared_ptr<HandlerList> m_handlers;
    GtkController m_controller;
};

Result<std::unique_ptr<NativeWindow>> make_window(GtkBackend& backend, const WindowSpec& spec,
                                                  WindowSink& sink, GtkNativeWindow*& made) {
    auto window = std::make_unique<GtkNativeWindow>(backend, spec, sink);
    made = window.get();
    return std::unique_ptr<NativeWindow>(std::move(window));
}

GtkWindow* window_of(GtkNativeWindow& window) {
    return window.window();
}

WebKitWebView* web_view_of(GtkNativeWindow& window) {
    return window.view();
}

GtkMenuBar* menu_bar_of(GtkNativeWindow& window) {
    return window.menu_bar();
}

}  // namespace kelvo::shell::gtk
