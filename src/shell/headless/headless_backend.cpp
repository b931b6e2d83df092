/*
 * Simulates a windowing and web engine backend in memory: windows, tray icons, focus, menus and
 * page navigation, all driven by the EventLoop on the main thread. HeadlessBackend creates
 * HeadlessWindow and HeadlessTray objects and indexes them by label and id; each removes itself
 * through forget. A navigation runs as loop tasks. about: and local pages are answered from posted
 * tasks, and remote pages from a loader thread started on first use whose results are posted back.
 * Each completion looks its window up again by label and serial, so a destroyed or replaced window
 * is skipped. The test-facing methods run their bodies through on_main and imitate user actions,
 * and inject_failure makes chosen operations fail.
 */
#include "shell/headless/headless_backend.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/panic.h"
#include "shell/detail/navigation_report.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace kelvo::shell::headless {

namespace {

// Rounds and saturates: a logical 100.4 at scale 1.5 gives 150.6, so 151; zero or negative
// products give 0, and products at or above the uint32 maximum give that maximum.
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

// The first enabled item `id` of `entries`, through enabled submenus.
bool has_enabled_item(const std::vector<MenuEntry>& entries, const std::string& id) {
    // The search is depth-first. An item or submenu whose enabled state yields no value counts as
    // disabled, and a disabled submenu hides everything under it, enabled items included.
    for (const auto& entry : entries) {
        if (const auto* item = std::get_if<MenuItem>(&entry)) {
            if (item->id() == id && item->is_enabled().value_or(false)) {
                return true;
            }
        } else if (const auto* submenu = std::get_if<Submenu>(&entry)) {
            if (!submenu->is_enabled().value_or(false)) {
                continue;
            }
            // A submenu whose items yield no value is passed over, and the search goes on with the
            // next entry.
            auto items = submenu->items();
            if (items && has_enabled_item(*items, id)) {
                return true;
            }
        }
    }
    return false;
}

// The failure code the headless engine reports (E_FAIL).
constexpr std::uint32_t kEngineFailure = 0x80004005;

using CompletedArgs = detail::NavigationReport;

using HandlerList = std::vector<NavigationCompletedHandler>;

// Stands in for the engine's core web view. It only registers navigation-completed handlers, and
// it fails with kEngineFailure while a failure is injected for that operation.
class HeadlessCoreWebview final : public NativeCoreWebview {
public:
    HeadlessCoreWebview(HeadlessBackend& backend, std::shared_ptr<HandlerList> handlers)
        : m_backend(backend), m_handlers(std::move(handlers)) {}

    Result<void, NativeError> add_navigation_completed(
        NavigationCompletedHandler handler) override {
        if (auto error = m_backend.failure(Operation::AddNavigationCompleted)) {
            return Err<NativeError>{NativeError{*error, kEngineFailure}};
        }
        // The list is shared with the owning window's m_completed, so report_args calls handlers
        // added here.
        m_handlers->push_back(std::move(handler));
        return {};
    }

private:
    HeadlessBackend& m_backend;
    std::shared_ptr<HandlerList> m_handlers;
};

// Hands out one core web view object, so handlers registered through any call end up in the same
// list.
class HeadlessController final : public NativeWebview {
public:
    HeadlessController(HeadlessBackend& backend, std::shared_ptr<HandlerList> handlers)
        : m_backend(backend), m_core(std::make_shared<HeadlessCoreWebview>(backend, handlers)) {}

    Result<std::shared_ptr<NativeCoreWebview>, NativeError> core_webview() override {
        if (auto error = m_backend.failure(Operation::CoreWebview)) {
            return Err<NativeError>{NativeError{*error, kEngineFailure}};
        }
        return std::shared_ptr<NativeCoreWebview>(m_core);
    }

private:
    HeadlessBackend& m_backend;
    std::shared_ptr<HeadlessCoreWebview> m_core;
};

// The URL each window shows before its first page commits.
url::Url about_blank() {
    return *url::Url::parse("about:blank");
}

}  // namespace

// Fills in the status, body and media type; every other field keeps its declared default.
PageResponse PageResponse::page(int http_status, std::string body, std::string media_type) {
    PageResponse response;
    response.http_status = http_status;
    response.body = std::move(body);
    response.media_type = std::move(media_type);
    return response;
}

PageResponse PageResponse::redirect(int http_status, url::Url location) {
    // finish_navigation follows redirect_to only on a response whose ok is set, and then reloads
    // under the same navigation id.
    PageResponse response = page(http_status, {}, {});
    response.redirect_to = std::move(location);
    return response;
}

// Status 0 and an empty media type mark the failure. finish_navigation shows the error page for
// every error except OperationCanceled.
PageResponse PageResponse::failure(WebErrorStatus error) {
    PageResponse response;
    response.ok = false;
    response.error = error;
    response.http_status = 0;
    response.media_type.clear();
    return response;
}

// --- HeadlessWindow ------------------------------------------------------------------------------

class HeadlessWindow final : public NativeWindow {
public:
    // Logical sizes become physical pixels through the backend's scale factor: a width of 800 at
    // scale 1.25 becomes 1000.
    HeadlessWindow(HeadlessBackend& backend, const WindowSpec& spec, WindowSink& sink,
                   std::uint64_t serial)
        : m_backend(backend),
          m_sink(sink),
          m_serial(serial),
          m_label(spec.settings.label),
          m_first_page(spec.initial_url),
          m_scripts(spec.scripts),
          m_url(about_blank()),
          m_completed(std::make_shared<HandlerList>()),
          m_controller(backend, m_completed) {
        // A user agent in the window settings overrides the backend's default.
        m_user_agent = spec.settings.user_agent.value_or(backend.options().user_agent);
        const HeadlessOptions& o = backend.options();
        const config::MainWindowSettings& w = spec.settings;
        const double scale = o.scale_factor;
        m_title = w.title.value_or("");
        m_inner = {to_physical(w.width, scale), to_physical(w.height, scale)};
        if (w.min_width) {
            m_min.width = to_physical(*w.min_width, scale);
        }
        if (w.min_height) {
            m_min.height = to_physical(*w.min_height, scale);
        }
        if (w.max_width) {
            m_max.width = to_physical(*w.max_width, scale);
        }
        if (w.max_height) {
            m_max.height = to_physical(*w.max_height, scale);
        }
        // Clamping waits until m_min and m_max are set, since clamp reads them.
        m_inner = clamp(m_inner);
        m_decorated = w.decorated;
        m_closable = w.closable;
        m_fullscreen = w.fullscreen;
        m_maximized = w.maximized;
        m_visible = w.visible;
        // An explicit position wins over centering. Centering uses the outer size and the
        // configured screen: on a 1920x1080 screen, an 800x600 inner area with a 30-pixel title
        // bar gives (560, 225). The signed casts let a window larger than the screen get a
        // negative position.
        if (w.position) {
            m_position = {static_cast<std::int32_t>(std::lround(w.position->x * scale)),
                          static_cast<std::int32_t>(std::lround(w.position->y * scale))};
        } else if (w.centered) {
            const PhysicalSize outer = outer_size().value();
            m_position = {(static_cast<std::int32_t>(o.screen.width) -
                           static_cast<std::int32_t>(outer.width)) /
                              2,
                          (static_cast<std::int32_t>(o.screen.height) -
                           static_cast<std::int32_t>(outer.height)) /
                              2};
        }
        // The focus is only noted here and taken in start, once the creator has stored the window.
        m_wants_focus = w.focused && w.focusable && w.visible;
    }

    // Marks any load under way as given up and removes the window from the backend's maps, so
    // completions still queued find no window and are dropped.
    ~HeadlessWindow() override {
        cancel_pending();
        m_backend.forget(this);
    }

    // The window has been stored by its creator: take the focus and load the first page.
    void start() {
        // Focus comes before the first navigation, so the focused event reaches the sink first.
        if (m_wants_focus) {
            (void)focus();
        }
        begin_navigation(m_first_page);
    }

    // A top-level navigation: the hook decides, then the page loads and commits.
    void begin_navigation(const url::Url& target) {
        // A refused navigation leaves the document and any navigation already under way untouched;
        // only its own cancellation is reported.
        if (!m_sink.navigation_starting(target)) {
            report(false, WebErrorStatus::OperationCanceled);
            return;
        }
        // The old navigation's cancellation is reported here. Its response, if it still comes,
        // fails the id check in finish_navigation.
        if (m_pending) {
            // The navigation under way gives way to this one.
            cancel_pending();
            report(false, WebErrorStatus::OperationCanceled);
        }
        // Ids start at 1, so 0 can mean that no navigation is pending.
        m_pending = ++m_navigations;
        // Each navigation gets a fresh flag, so setting the old one to cancel the old load does
        // not also cancel this one.
        m_cancelled = std::make_shared<std::atomic<bool>>(false);
        m_redirects = 0;
        load(m_pending, target);
    }

    // Loads `target` as navigation `id`; `finish_navigation` takes the response.
    void load(std::uint64_t id, const url::Url& target) {
        // The callback captures the label and serial rather than the window. A response that
        // arrives after the window is gone, or after another window has taken its label, is
        // therefore dropped.
        auto done = [backend = &m_backend, label = m_label, serial = m_serial, id,
                     target](PageResponse response) {
            HeadlessWindow* w = backend->window(label);
            if (w && w->serial() == serial) {
                w->finish_navigation(id, target, std::move(response));
            }
        };
        if (target.scheme() == "about") {
            // about: pages answer 200 from a posted task, so even this completion comes after
            // begin_navigation returns.
            m_backend.post([done] { done(PageResponse::page(200)); });
        } else if (m_backend.m_sink->is_local_page(target)) {
            // The app sink serves local pages on the loop thread; the path carries the query
            // string, e.g. /index.html?x=1.
            const std::string path = std::string(target.pathname()) + std::string(target.search());
            AppSink* sink = m_backend.m_sink;
            m_backend.post([done, sink, path] {
                LocalPageResponse local = sink->serve_local_page(path);
                PageResponse response =
                    PageResponse::page(local.status, std::move(local.body), local.media_type);
                response.headers = std::move(local.headers);
                done(std::move(response));
            });
        } else {
            PageRequest request{target, m_user_agent, m_label, nullptr};
            // The loader can poll this: it turns true once this navigation is given up or the
            // backend starts shutting down.
            request.cancelled = [flag = m_cancelled, backend = &m_backend] {
                return flag->load() || backend->m_loader_closing.load();
            };
            m_backend.load_remote(std::move(request), done);
        }
    }

    void finish_navigation(std::uint64_t id, const url::Url& target, PageResponse response) {
        // An outdated response is dropped without a report.
        if (id != m_pending) {
            return;  // replaced by a newer navigation, whose start reported it cancelled
        }
        if (response.ok && response.redirect_to) {
            // Redirects count per navigation. The redirect that takes the count past kMaxRedirects
            // ends the navigation on the error page with RedirectFailed.
            if (++m_redirects > kMaxRedirects) {
                m_pending = 0;
                show_error_page(target);
                report(false, WebErrorStatus::RedirectFailed);
                return;
            }
            if (!m_sink.navigation_starting(*response.redirect_to)) {
                // A redirect the hook refuses ends the navigation where it was.
                m_pending = 0;
                report(false, WebErrorStatus::OperationCanceled);
                return;
            }
            // Reloading under the same id keeps the response acceptable and keeps m_redirects
            // counting.
            load(id, *response.redirect_to);
            return;
        }
        // The navigation ends here whatever the outcome, so later ids compare against 0.
        m_pending = 0;
        if (response.ok && response.final_url && !(*response.final_url == target) &&
            !m_sink.navigation_starting(*response.final_url)) {
            // A redirect the hook refuses ends the navigation where it was.
            report(false, WebErrorStatus::OperationCanceled);
            return;
        }
        if (!response.ok) {
            // A cancelled load leaves the web view where it was, like a refused navigation.
            if (response.error != WebErrorStatus::OperationCanceled) {
                show_error_page(target);
            }
            report(false, response.error);
            return;
        }
        // The committed URL is the loader's final URL when it gives one, otherwise the target.
        m_url = response.final_url.value_or(target);
        HeadlessDocument document{m_url,
                                  response.http_status,
                                  std::move(response.media_type),
                                  std::move(response.headers),
                                  std::move(response.body),
                                  {}};
        // A top-level document runs every initialization script, main-frame-only ones included.
        for (const auto& script : m_scripts) {
            document.scripts.push_back(script.text);
        }
        m_document = std::move(document);
        // Success is reported with the status Unknown.
        report(true, WebErrorStatus::Unknown);
    }

    void show_error_page(const url::Url& target) {
        // The target is shown instead when the configured error page URL does not parse. Either
        // way the document is empty, with status 0.
        auto error_page = url::Url::parse(m_backend.options().error_page_url);
        m_url = error_page ? *error_page : target;
        m_document = HeadlessDocument{m_url, 0, "", {}, "", {}};
    }

    // Tells a load under way that nobody waits for it any more.
    void cancel_pending() {
        // The flag is null until the first navigation begins.
        if (m_cancelled) {
            m_cancelled->store(true);
        }
    }

    // Tells the navigation-completed handlers, from a task of its own.
    void report(bool success, WebErrorStatus status) {
        // Reports are always posted, so handlers never run inside the caller, for instance inside
        // a hook that started a navigation.
        auto args = std::make_shared<CompletedArgs>(success, status);
        report_args(args);
    }

    void report_args(std::shared_ptr<const NavigationCompletedArgs> args) {
        // The task captures the shared handler list rather than the window, so a report posted
        // before the window went away still reaches its handlers.
        m_backend.post([handlers = m_completed, args] {
            // Handlers added by a handler see the next report.
            const HandlerList current = *handlers;
            for (const auto& handler : current) {
                (void)handler(args.get());
            }
        });
    }

    const url::Url& current_url() const { return m_url; }
    const std::optional<HeadlessDocument>& document() const { return m_document; }

    const std::string& label() const { return m_label; }
    std::uint64_t serial() const { return m_serial; }
    bool closable() const { return m_closable; }
    WindowSink& sink() { return m_sink; }
    const std::optional<Menu>& menu() const { return m_menu; }

    // Only HeadlessBackend::window_focused calls this, keeping m_focused on the backend and this
    // flag in step; the event fires only on a change.
    void set_focused(bool focused) {
        if (m_focused != focused) {
            m_focused = focused;
            m_sink.window_event(WindowEvent::focused(focused));
        }
    }

    Result<std::string> title() override { return m_title; }
    Result<void> set_title(const std::string& title) override {
        m_title = title;
        return {};
    }
    Result<void> show() override {
        m_visible = true;
        return {};
    }
    // A hidden window gives up the keyboard focus through the backend, which sends the
    // focused(false) event.
    Result<void> hide() override {
        m_visible = false;
        lose_focus();
        return {};
    }
    Result<void> focus() override {
        // A hidden or minimized window cannot take the keyboard focus.
        if (m_visible && !m_minimized) {
            // The backend unfocuses the previously focused window first.
            m_backend.window_focused(this);
        }
        return {};
    }
    Result<void> minimize() override {
        m_minimized = true;
        lose_focus();
        return {};
    }
    Result<void> unminimize() override {
        m_minimized = false;
        return {};
    }
    Result<void> maximize() override {
        if (!m_maximized) {
            // Maximizing also restores a minimized window; the resized event carries the size
            // derived from the screen.
            m_maximized = true;
            m_minimized = false;
            m_sink.window_event(WindowEvent::resized(inner()));
        }
        return {};
    }
    Result<void> unmaximize() override {
        if (m_maximized) {
            // m_inner was kept while maximized, so the event reports the size from before
            // maximizing.
            m_maximized = false;
            m_sink.window_event(WindowEvent::resized(inner()));
        }
        return {};
    }
    Result<bool> is_visible() override { return m_visible; }
    Result<bool> is_minimized() override { return m_minimized; }
    Result<bool> is_maximized() override {
        // check yields an error while a failure is injected for the operation, and that error
        // becomes this call's failure.
        if (auto failed = m_backend.check(Operation::IsMaximized); !failed) {
            return fail(failed.error());
        }
        return m_maximized;
    }
    Result<bool> is_focused() override { return m_focused; }
    Result<bool> is_decorated() override { return m_decorated; }
    Result<bool> is_fullscreen() override { return m_fullscreen; }
    Result<double> scale_factor() override { return m_backend.options().scale_factor; }

    Result<PhysicalSize> inner_size() override {
        if (auto failed = m_backend.check(Operation::InnerSize); !failed) {
            return fail(failed.error());
        }
        return inner();
    }
    Result<void> set_inner_size(PhysicalSize size) override {
        if (auto failed = m_backend.check(Operation::SetInnerSize); !failed) {
            return fail(failed.error());
        }
        // An explicit size ends the maximized state. The resized event is sent even when the size
        // does not change.
        m_maximized = false;
        m_inner = clamp(size);
        // The skew is added after clamping, so the result can leave the min and max range: a skew
        // of -5 turns a requested 800x600 into 800x595. The sum is then held within the uint32
        // range.
        const std::int64_t skewed = std::int64_t{m_inner.height} + m_backend.m_resize_skew.load();
        m_inner.height = static_cast<std::uint32_t>(
            std::clamp<std::int64_t>(skewed, 0, std::numeric_limits<std::uint32_t>::max()));
        m_sink.window_event(WindowEvent::resized(m_inner));
        return {};
    }
    Result<PhysicalPosition> outer_position() override {
        // A maximized window reports the screen origin; m_position is kept for when it is
        // restored.
        if (m_maximized) {
            return PhysicalPosition{0, 0};
        }
        return m_position;
    }
    Result<void> set_outer_position(PhysicalPosition position) override {
        m_position = position;
        m_sink.window_event(WindowEvent::moved(position));
        return {};
    }
    // The outer size adds the frame to the inner size: 800x600 with a 30-pixel title bar and a
    // 20-pixel menu bar gives 800x650.
    Result<PhysicalSize> outer_size() override {
        const PhysicalSize size = inner();
        return PhysicalSize{size.width, size.height + frame_height()};
    }
    // The one screen, all of it.
    Result<std::vector<WorkArea>> work_areas() override {
        return std::vector<WorkArea>{{{0, 0}, m_backend.options().screen, true}};
    }

    Result<std::string> url() override {
        if (auto failed = m_backend.check(Operation::Url); !failed) {
            return fail(failed.error());
        }
        // This is the committed URL, or the error page after a failed load; a navigation under way
        // does not change it.
        return m_url.href();
    }
    Result<void> navigate(const url::Url& target) override {
        if (auto failed = m_backend.check(Operation::Navigate); !failed) {
            return fail(failed.error());
        }
        // Like an engine, the navigation starts later: the caller never runs inside the hook.
        m_backend.post([backend = &m_backend, label = m_label, serial = m_serial, target] {
            HeadlessWindow* w = backend->window(label);
            if (w && w->serial() == serial) {
                w->begin_navigation(target);
            }
        });
        return {};
    }
    Result<void> with_native_webview(const std::function<void(NativeWebview&)>& routine) override {
        if (auto failed = m_backend.check(Operation::NativeWebviewAccess); !failed) {
            return fail(failed.error());
        }
        // The routine runs synchronously with the controller, before this call returns.
        routine(m_controller);
        return {};
    }

    Result<void> set_menu(const std::optional<Menu>& menu) override {
        if (auto failed = m_backend.check(Operation::SetMenu); !failed) {
            return fail(failed.error());
        }
        // The menu bar takes its height from the inner area; the window's frame keeps its size.
        const PhysicalSize before = inner();
        const std::uint32_t bar = m_backend.options().menu_bar_height;
        // Only adding or removing a bar changes the size: with a 20-pixel bar, a 600-pixel inner
        // height becomes 580, then 600 again when the menu is removed. Replacing one menu with
        // another changes nothing.
        if (menu && !m_menu) {
            // The height stops at 0 when the bar is taller than the inner area.
            m_inner.height = m_inner.height > bar ? m_inner.height - bar : 0;
        } else if (!menu && m_menu) {
            m_inner.height += bar;
        }
        m_menu = menu;
        if (inner() != before) {
            m_sink.window_event(WindowEvent::resized(inner()));
        }
        return {};
    }

    // Unlike the destructor, this gives up the focus through the backend, so the sink gets
    // focused(false).
    void destroy() override {
        cancel_pending();
        lose_focus();
        m_backend.forget(this);
    }

private:
    // Min is applied first, then max, so max wins when they conflict: min 400 and max 300 give
    // 300. A max of 0 means no limit.
    PhysicalSize clamp(PhysicalSize size) const {
        size.width = std::max(size.width, m_min.width);
        size.height = std::max(size.height, m_min.height);
        if (m_max.width) {
            size.width = std::min(size.width, m_max.width);
        }
        if (m_max.height) {
            size.height = std::min(size.height, m_max.height);
        }
        return size;
    }

    std::uint32_t frame_height() const {
        // The title bar counts only when decorated, and the menu bar only while a menu is set.
        return (m_decorated ? m_backend.options().title_bar_height : 0) +
               (m_menu ? m_backend.options().menu_bar_height : 0);
    }

    // The inner area: the whole screen below the frame when maximized.
    PhysicalSize inner() const {
        // On a 1920x1080 screen with a 30-pixel frame this gives 1920x1050; the height stops at 0
        // if the frame is taller than the screen.
        if (m_maximized) {
            const PhysicalSize screen = m_backend.options().screen;
            const std::uint32_t frame = frame_height();
            return {screen.width, screen.height > frame ? screen.height - frame : 0};
        }
        return m_inner;
    }

    void lose_focus() {
        if (m_focused) {
            // Focus is given up through the backend, so its record of the focused window stays
            // correct and the event fires.
            m_backend.window_focused(nullptr);
        }
    }

    HeadlessBackend& m_backend;
    WindowSink& m_sink;
    // The serial is unique per create_window, so two windows that share a label in turn are told
    // apart.
    const std::uint64_t m_serial;
    const std::string m_label;
    std::string m_title;
    // This is the size the window has when not maximized; maximizing leaves it unchanged.
    PhysicalSize m_inner;
    PhysicalSize m_min;
    PhysicalSize m_max;
    PhysicalPosition m_position;
    bool m_decorated = true;
    bool m_closable = true;
    bool m_fullscreen = false;
    bool m_maximized = false;
    bool m_minimized = false;
    bool m_visible = true;
    bool m_focused = false;
    // Read once, by start.
    bool m_wants_focus = false;
    std::optional<Menu> m_menu;

    const url::Url m_first_page;
    const std::vector<InitScript> m_scripts;
    std::string m_user_agent;
    url::Url m_url;
    // Stays empty until the first navigation ends, successfully or on the error page.
    std::optional<HeadlessDocument> m_document;
    std::uint64_t m_navigations = 0;
    std::uint64_t m_pending = 0;                     // the navigation under way, 0 for none
    std::shared_ptr<std::atomic<bool>> m_cancelled;  // set once the pending load is given up
    int m_redirects = 0;                             // followed by the pending navigation
    std::shared_ptr<HandlerList> m_completed;
    // m_controller is declared after m_completed, so the list it shares already exists when the
    // initializer list builds it.
    HeadlessController m_controller;
};

// --- HeadlessTray --------------------------------------------------------------------------------

class HeadlessTray final : public NativeTray {
public:
    // The tray keeps its own TrayIcon handle. update has nothing to redraw, because the clicks
    // read the icon's visibility and menu through the handle when they happen.
    HeadlessTray(HeadlessBackend& backend, TrayIcon tray) : m_backend(backend), m_tray(tray) {}
    ~HeadlessTray() override { m_backend.forget(this); }

    const TrayIcon& handle() const { return m_tray; }
    Result<void> update() override { return {}; }

private:
    HeadlessBackend& m_backend;
    TrayIcon m_tray;
};

// --- HeadlessBackend -----------------------------------------------------------------------------

HeadlessBackend::HeadlessBackend(HeadlessOptions options)
    : m_options(options), m_main_thread(std::this_thread::get_id()) {}

HeadlessBackend::~HeadlessBackend() {
    // The loop is closed first, so a load finishing during shutdown has its result refused by
    // post. m_loader_closing makes a running loader's cancelled() return true, queued loads are
    // dropped, and join waits for the running job.
    m_loop.close();
    {
        std::lock_guard lock(m_loader_mutex);
        m_loader_stop = true;
        m_loader_closing = true;
        m_loads.clear();
    }
    m_loader_wake.notify_all();
    if (m_loader_thread.joinable()) {
        m_loader_thread.join();
    }
}

// run_loader copies the loader under this mutex, so a load under way keeps the loader it started
// with.
void HeadlessBackend::set_loader(PageLoader loader) {
    std::lock_guard lock(m_loader_mutex);
    m_loader = std::move(loader);
}

void HeadlessBackend::load_remote(PageRequest request, std::function<void(PageResponse)> done) {
    {
        std::lock_guard lock(m_loader_mutex);
        // Once shutdown has begun, the request is dropped and done is never called.
        if (m_loader_stop) {
            return;
        }
        if (!m_loader_thread.joinable()) {
            // The loader thread starts with the first remote load; it is joinable from then on, so
            // it starts only once.
            m_loader_thread = std::thread([this] { loader_main(); });
        }
        m_loads.push_back([this, request = std::move(request), done = std::move(done)] {
            PageResponse response = run_loader(request);
            // The response goes back to the loop thread, so done and its window lookup run there.
            // If the loop is closed, post refuses it and the response is dropped.
            m_loop.post(
                [done, response = std::move(response)]() mutable { done(std::move(response)); });
        });
    }
    m_loader_wake.notify_one();
}

PageResponse HeadlessBackend::run_loader(const PageRequest& request) {
    PageLoader loader;
    {
        std::lock_guard lock(m_loader_mutex);
        loader = m_loader;
    }
    // Without a loader, every remote page fails with CannotConnect.
    if (!loader) {
        return PageResponse::failure(WebErrorStatus::CannotConnect);
    }
    try {
        return loader(request);
    } catch (...) {
        // A loader that fails this way is broken; the page sees an engine error, the panic hook
        // the cause.
        run_panic_hook(panic_info_from_current_exception());
        return PageResponse::failure(WebErrorStatus::UnexpectedError);
    }
}

// Runs queued loads one at a time in order; once stopping, it returns even if jobs remain.
void HeadlessBackend::loader_main() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_loader_mutex);
            // The predicate guards against spurious wakeups and against a notify sent before the
            // wait began.
            m_loader_wake.wait(lock, [this] { return m_loader_stop || !m_loads.empty(); });
            if (m_loader_stop) {
                return;
            }
            job = std::move(m_loads.front());
            m_loads.pop_front();
        }
        // The job runs without the lock, so load_remote can queue more work meanwhile.
        job();
    }
}

void HeadlessBackend::attach(AppSink& sink) {
    // load and the click methods use m_sink, so attach must come before windows are created or
    // clicked.
    m_sink = &sink;
}

bool HeadlessBackend::post(Task task) {
    return m_loop.post(std::move(task));
}

bool HeadlessBackend::post_after(std::chrono::milliseconds delay, Task task) {
    return m_loop.post_after(delay, std::move(task));
}

void HeadlessBackend::run(const std::function<void()>& started,
                          const std::function<void()>& on_terminate) {
    // The main thread becomes the one that runs the loop, which may differ from the thread that
    // built the backend.
    m_main_thread = std::this_thread::get_id();
    m_loop.run(started, on_terminate, m_options.catch_termination_signals);
}

void HeadlessBackend::quit() {
    m_loop.quit();
}

void HeadlessBackend::close() {
    m_loop.close();
}

Result<std::unique_ptr<NativeWindow>> HeadlessBackend::create_window(const WindowSpec& spec,
                                                                     WindowSink& sink) {
    if (auto failed = check(Operation::CreateWindow); !failed) {
        return fail(failed.error());
    }
    // Each new window gets the next serial. Reusing a label replaces the map entry, and the older
    // window's queued tasks then fail the serial check.
    auto window = std::make_unique<HeadlessWindow>(*this, spec, sink, ++m_serial);
    m_windows[spec.settings.label] = window.get();
    // Like a real window, the new one takes the focus once the loop is back, after its creator
    // has stored it.
    m_loop.post([this, label = spec.settings.label, serial = m_serial] {
        HeadlessWindow* w = this->window(label);
        if (w && w->serial() == serial) {
            w->start();
        }
    });
    return std::unique_ptr<NativeWindow>(std::move(window));
}

// Like windows, a tray reusing an id replaces the map entry.
Result<std::unique_ptr<NativeTray>> HeadlessBackend::create_tray(const TrayIcon& tray) {
    if (auto failed = check(Operation::CreateTray); !failed) {
        return fail(failed.error());
    }
    auto native = std::make_unique<HeadlessTray>(*this, tray);
    m_trays[tray.id()] = native.get();
    return std::unique_ptr<NativeTray>(std::move(native));
}

void HeadlessBackend::menu_item_changed(const MenuItem&) {
    // Menus are read from the shell's model whenever they open; nothing to redraw.
}

// The mutex lets failures be set from any thread. A later injection for the same operation
// replaces the message.
void HeadlessBackend::inject_failure(Operation operation, std::string error) {
    std::lock_guard lock(m_failures_mutex);
    m_failures[operation] = std::move(error);
}

void HeadlessBackend::clear_failure(Operation operation) {
    std::lock_guard lock(m_failures_mutex);
    m_failures.erase(operation);
}

std::optional<std::string> HeadlessBackend::failure(Operation operation) const {
    std::lock_guard lock(m_failures_mutex);
    auto it = m_failures.find(operation);
    if (it == m_failures.end()) {
        return std::nullopt;
    }
    return it->second;
}

void HeadlessBackend::skew_inner_resizes(std::int64_t pixels) {
    m_resize_skew.store(pixels);
}

Result<void> HeadlessBackend::check(Operation operation) const {
    if (auto error = failure(operation)) {
        return kelvo::fail(*error);
    }
    return {};
}

HeadlessWindow* HeadlessBackend::window(const std::string& label) {
    // Returns null for a label that has no window.
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

HeadlessTray* HeadlessBackend::tray(const std::string& id) {
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second;
}

void HeadlessBackend::window_focused(HeadlessWindow* window) {
    // m_focused changes before any event, so a handler that asks sees the new state. With A
    // focused, focusing B sends focused(false) to A, then focused(true) to B.
    if (m_focused == window) {
        return;
    }
    HeadlessWindow* previous = m_focused;
    m_focused = window;
    if (previous) {
        previous->set_focused(false);
    }
    if (window) {
        window->set_focused(true);
    }
}

void HeadlessBackend::forget(HeadlessWindow* window) {
    if (m_focused == window) {
        m_focused = nullptr;
    }
    // Entries are erased by pointer, so destroying an older window does not remove a newer one
    // that took its label.
    std::erase_if(m_windows, [window](const auto& entry) { return entry.second == window; });
}

void HeadlessBackend::forget(HeadlessTray* tray) {
    std::erase_if(m_trays, [tray](const auto& entry) { return entry.second == tray; });
}

Result<void> HeadlessBackend::user_close(const std::string& label) {
    return on_main<void>([this, label]() -> Result<void> {
        HeadlessWindow* w = window(label);
        if (!w) {
            return kelvo::fail("no window `" + label + "`");
        }
        // Closing a window that is not closable is ignored without an error.
        if (w->closable()) {
            w->sink().close_requested();
        }
        return {};
    });
}

Result<void> HeadlessBackend::click_menu_bar_item(const std::string& label, const std::string& id) {
    return on_main<void>([this, label, id]() -> Result<void> {
        HeadlessWindow* w = window(label);
        if (!w) {
            return kelvo::fail("no window `" + label + "`");
        }
        if (!w->menu()) {
            return kelvo::fail("the window `" + label + "` shows no menu bar");
        }
        auto items = w->menu()->items();
        if (!items || !has_enabled_item(*items, id)) {
            return kelvo::fail("the menu bar has no enabled item `" + id + "`");
        }
        // The id goes to the app sink only after the menu bar is found to hold it as an enabled
        // item.
        m_sink->menu_activated(id);
        return {};
    });
}

Result<bool> HeadlessBackend::click_tray(const std::string& tray_id, MouseButton button) {
    // Nothing is activated here; the result says whether the click would open the menu. A visible
    // icon with a menu opens it on a right click, or on a left click only when
    // shows_menu_on_left_click yields true.
    return on_main<bool>([this, tray_id, button]() -> Result<bool> {
        HeadlessTray* t = tray(tray_id);
        if (!t) {
            return kelvo::fail("no tray icon `" + tray_id + "`");
        }
        const TrayIcon& icon = t->handle();
        // A visibility or menu that yields no value counts as hidden or as no menu.
        if (!icon.is_visible().value_or(false) || !icon.menu().value_or(std::nullopt)) {
            return false;
        }
        return button == MouseButton::Right || icon.shows_menu_on_left_click().value_or(false);
    });
}

Result<void> HeadlessBackend::click_tray_menu_item(const std::string& tray_id,
                                                   const std::string& id) {
    return on_main<void>([this, tray_id, id]() -> Result<void> {
        HeadlessTray* t = tray(tray_id);
        if (!t) {
            return kelvo::fail("no tray icon `" + tray_id + "`");
        }
        // Unlike click_tray, the mouse button and shows_menu_on_left_click play no part here; only
        // a visible icon with a menu holding the enabled item counts.
        auto menu = t->handle().menu().value_or(std::nullopt);
        if (!menu || !t->handle().is_visible().value_or(false)) {
            return kelvo::fail("the tray icon `" + tray_id + "` has no menu to open");
        }
        auto items = menu->items();
        if (!items || !has_enabled_item(*items, id)) {
            return kelvo::fail("the tray menu has no enabled item `" + id + "`");
        }
        m_sink->menu_activated(id);
        return {};
    });
}

namespace {

// A page's promise: settled once; one that nobody settled tells the page the loop is gone.
class PagePromise {
public:
    std::future<IpcReply> future() { return m_promise.get_future(); }
    // The exchange lets only the first settle reach the promise, so later ones, and the
    // destructor's, do nothing.
    void settle(IpcReply reply) {
        if (!m_settled.exchange(true)) {
            m_promise.set_value(std::move(reply));
        }
    }
    // If the call task is dropped unrun, or the sink drops its reply callback, the future still
    // gets an error reply.
    ~PagePromise() { settle(IpcReply{false, "the event loop is not running"}); }

private:
    std::promise<IpcReply> m_promise;
    std::atomic<bool> m_settled{false};
};

}  // namespace

std::future<IpcReply> HeadlessBackend::invoke(const std::string& label, std::string command,
                                              nlohmann::json args) {
    // The promise lives only in the call and in the reply callback it hands on. Whichever of those
    // is destroyed last without settling makes the destructor answer.
    auto promise = std::make_shared<PagePromise>();
    auto reply = promise->future();
    auto call = [this, label, promise, command = std::move(command),
                 args = std::move(args)]() mutable {
        HeadlessWindow* w = window(label);
        if (!w) {
            promise->settle(IpcReply{false, "no window `" + label + "`"});
            return;
        }
        // The request carries the page's committed URL, and the callback keeps the promise alive
        // until the sink answers.
        w->sink().ipc(IpcRequest{std::move(command), std::move(args), w->current_url().href()},
                      [promise](IpcReply answer) { promise->settle(std::move(answer)); });
    };
    promise.reset();  // the call alone holds it now
    // The call runs at once on the main thread. From other threads it is posted; when the loop
    // refuses it, destroying the call settles the future with the loop error.
    if (is_main_thread()) {
        call();
    } else {
        (void)m_loop.post(std::move(call));
    }
    return reply;
}

Result<void> HeadlessBackend::follow_link(const std::string& label, const std::string& target) {
    return on_main<void>([this, label, target]() -> Result<void> {
        HeadlessWindow* w = window(label);
        if (!w) {
            return kelvo::fail("no window `" + label + "`");
        }
        // A relative target resolves against the committed URL.
        auto url = url::Url::parse(target, &w->current_url());
        if (!url) {
            return kelvo::fail("`" + target + "` is not a URL");
        }
        // Unlike navigate, this starts at once, so the navigation hook runs inside this call.
        w->begin_navigation(*url);
        return {};
    });
}

Result<void> HeadlessBackend::end_web_process(const std::string& label) {
    return on_main<void>([this, label]() -> Result<void> {
        HeadlessWindow* w = window(label);
        if (!w) {
            return kelvo::fail("no window `" + label + "`");
        }
        const url::Url shown = w->current_url();
        // The reload begins before the event is sent. Its completion is always posted, so the sink
        // sees web_process_failed first.
        w->begin_navigation(shown);
        w->sink().window_event(WindowEvent::web_process_failed("web-process-ended", "reload"));
        return {};
    });
}

Result<NewWindowResponse::Kind> HeadlessBackend::open_window(const std::string& label,
                                                             const std::string& target,
                                                             NewWindowFeatures features) {
    return on_main<NewWindowResponse::Kind>(
        [this, label, target, features]() -> Result<NewWindowResponse::Kind> {
            HeadlessWindow* w = window(label);
            if (!w) {
                return kelvo::fail("no window `" + label + "`");
            }
            auto url = url::Url::parse(target, &w->current_url());
            if (!url) {
                return kelvo::fail("`" + target + "` is not a URL");
            }
            // When the sink creates a window, that window navigates to the URL through navigate,
            // which posts the start.
            NewWindowResponse response = w->sink().new_window_requested(*url, features);
            if (response.kind() == NewWindowResponse::Kind::Create && response.window()) {
                (void)response.window()->navigate(*url);
            }
            return response.kind();
        });
}

Result<std::optional<HeadlessDocument>> HeadlessBackend::document(const std::string& label) {
    return on_main<std::optional<HeadlessDocument>>(
        [this, label]() -> Result<std::optional<HeadlessDocument>> {
            HeadlessWindow* w = window(label);
            if (!w) {
                return kelvo::fail("no window `" + label + "`");
            }
            // A copy of the window's document, empty until its first navigation ends.
            return w->document();
        });
}

Result<void> HeadlessBackend::report_navigation_completed(
    const std::string& label, std::shared_ptr<const NavigationCompletedArgs> args) {
    return on_main<void>([this, label, args]() -> Result<void> {
        HeadlessWindow* w = window(label);
        if (!w) {
            return kelvo::fail("no window `" + label + "`");
        }
        // The given arguments reach the window's handlers like a real report, in a posted task.
        w->report_args(args);
        return {};
    });
}

Result<bool> HeadlessBackend::has_menu_bar(const std::string& label) {
    return on_main<bool>([this, label]() -> Result<bool> {
        HeadlessWindow* w = window(label);
        if (!w) {
            return kelvo::fail("no window `" + label + "`");
        }
        // True while a menu is set, whatever it contains.
        return w->menu().has_value();
    });
}

}  // namespace kelvo::shell::headless
