/*
 * Implements the shell's backend on GTK and WebKitGTK. The constructor makes one web context that
 * serves the local pages through a custom scheme and cancels every download. `run` drives a GLib
 * main loop: `post` and `post_after` may be called from any thread and feed a shared `Queue` that
 * idle and timeout sources drain on the main thread. `quit` stops the loop, and `close` refuses
 * later posts and drops pending work. Tables map window labels and tray ids to native objects, and
 * menu nodes to their widgets, so that lookups and menu updates can reach them.
 */
#include "shell/gtk/gtk_backend.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <utility>

#include "base/panic.h"
#include "platform/random.h"
#include "platform/termination.h"
#include "shell/default_backend.h"
#include "shell/gtk/gtk_internal.h"
#include "shell/local_page.h"
#include "shell/tray.h"

namespace kelvo::shell::gtk {

namespace {

// Produces 64 lowercase hex characters from 32 random bytes, high nibble first: byte 167 gives
// "a7". Having no randomness is fatal, not an error result.
std::string make_secret() {
    std::array<std::uint8_t, 32> bytes{};
    if (auto filled = platform::fill_random(bytes); !filled) {
        panic("no random bytes for the IPC secret: " + filled.error());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

// Nothing a web view downloads reaches the disk: every download, whoever starts it (a page's or a
// frame's `<a download>`, a blob, a response the engine would save), is cancelled as it starts,
// before it has a destination. The web view shows; it never saves files behind the user's back.
void cancel_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

// Answers one request of the custom scheme from the shell's local-page table.
void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    // `data` is the backend registered as user data in the constructor, so the local-page table is
    // reached through it.
    auto* backend = static_cast<GtkBackend*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = url::Url::parse(uri ? uri : "");
    // Only the host "localhost" is served. An unparsable URL or any other host finishes with a
    // file-does-not-exist network error, which `web_error_status` maps to UnexpectedError.
    if (!url || url->hostname() != "localhost") {
        GError* error = g_error_new(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                                    "no local page at %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The query stays with the path, so "/index.html?x=1" reaches `serve_local_page` whole.
    const std::string path = std::string(url->pathname()) + std::string(url->search());
    LocalPageResponse page = backend->sink().serve_local_page(path);
    const gsize size = page.body.size();
    // `g_bytes_new` copies the body, so `page` may die at return. The stream and then the response
    // each keep their own reference, which is why the local references are dropped right away.
    GBytes* bytes = g_bytes_new(page.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, page.media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : page.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

// Names the value of DISPLAY only when it is set and non-empty; otherwise it says that it is not
// set.
std::string no_display_message() {
    const char* display = g_getenv("DISPLAY");
    std::string which = display && *display ? std::string("the display \"") + display + "\""
                                            : std::string("a display (DISPLAY is not set)");
    return "kelvo cannot open " + which +
           ": it shows a window and needs one. To run without a display, start kelvo-headless; "
           "or run kelvo under a virtual display, such as `xvfb-run kelvo`.";
}

// Picks a status by error domain first and by code second; an unknown domain or code gives
// Unknown.
WebErrorStatus web_error_status(GQuark domain, int code, std::string_view message) {
    const char* domain_name = domain ? g_quark_to_string(domain) : "";
    // The redirect-limit error is recognised only by its message when it has no domain name. It is
    // checked before the domains because no domain would match it.
    if ((!domain_name || !*domain_name) && message.starts_with("Load cannot follow more than ")) {
        return WebErrorStatus::RedirectFailed;
    }
    if (domain == G_IO_ERROR) {
        switch (code) {
            case G_IO_ERROR_CONNECTION_REFUSED:
                return WebErrorStatus::CannotConnect;
            case G_IO_ERROR_TIMED_OUT:
                return WebErrorStatus::Timeout;
            case G_IO_ERROR_HOST_UNREACHABLE:
                return WebErrorStatus::ServerUnreachable;
            case G_IO_ERROR_NETWORK_UNREACHABLE:
            case G_IO_ERROR_NOT_CONNECTED:
                return WebErrorStatus::Disconnected;
            case G_IO_ERROR_CONNECTION_CLOSED:  // also the broken pipe
                return WebErrorStatus::ConnectionReset;
            case G_IO_ERROR_CANCELLED:
                return WebErrorStatus::OperationCanceled;
            case G_IO_ERROR_PROXY_AUTH_FAILED:
            case G_IO_ERROR_PROXY_NEED_AUTH:
                return WebErrorStatus::ValidProxyAuthenticationCredentialsRequired;
            case G_IO_ERROR_PROXY_FAILED:
            case G_IO_ERROR_PROXY_NOT_ALLOWED:
                return WebErrorStatus::CannotConnect;
            case G_IO_ERROR_HOST_NOT_FOUND:
                return WebErrorStatus::HostNameNotResolved;
            default:
                return WebErrorStatus::Unknown;
        }
    }
    // Only the resolver's internal error counts as unexpected; every other resolver code means the
    // name did not resolve.
    if (domain == G_RESOLVER_ERROR) {
        return code == G_RESOLVER_ERROR_INTERNAL ? WebErrorStatus::UnexpectedError
                                                 : WebErrorStatus::HostNameNotResolved;
    }
    if (domain == G_TLS_ERROR) {
        return WebErrorStatus::CertificateIsInvalid;
    }
    if (domain == WEBKIT_NETWORK_ERROR) {
        switch (code) {
            case WEBKIT_NETWORK_ERROR_CANCELLED:
                return WebErrorStatus::OperationCanceled;
            case WEBKIT_NETWORK_ERROR_TRANSPORT:
                return WebErrorStatus::CannotConnect;
            case WEBKIT_NETWORK_ERROR_FAILED:
            case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
            case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
                return WebErrorStatus::UnexpectedError;
            default:
                return WebErrorStatus::Unknown;
        }
    }
    if (domain == WEBKIT_POLICY_ERROR) {
        // A load the navigation hook or the shell stopped, or one replaced by another.
        return code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE
                   ? WebErrorStatus::OperationCanceled
                   : WebErrorStatus::UnexpectedError;
    }
    return WebErrorStatus::Unknown;
}

// The flags are tested in a fixed order and the first match wins: BAD_IDENTITY together with
// EXPIRED gives CertificateCommonNameIsIncorrect. Any other flag, or none, gives
// CertificateIsInvalid.
WebErrorStatus tls_error_status(GTlsCertificateFlags errors) {
    if (errors & G_TLS_CERTIFICATE_BAD_IDENTITY) {
        return WebErrorStatus::CertificateCommonNameIsIncorrect;
    }
    if (errors & G_TLS_CERTIFICATE_EXPIRED) {
        return WebErrorStatus::CertificateExpired;
    }
    if (errors & G_TLS_CERTIFICATE_REVOKED) {
        return WebErrorStatus::CertificateRevoked;
    }
    return WebErrorStatus::CertificateIsInvalid;
}

// --- GtkBackend ----------------------------------------------------------------------------------

Result<std::shared_ptr<GtkBackend>> GtkBackend::create(GtkOptions options) {
    // `gtk_init_check` returns false instead of aborting when no display opens, so the failure can
    // carry an explanatory text.
    if (!gtk_init_check(nullptr, nullptr)) {
        return fail(no_display_message());
    }
    return std::shared_ptr<GtkBackend>(new GtkBackend(options));
}

// The main thread is first the constructing thread; `run` sets it again to the thread that runs
// the loop.
GtkBackend::GtkBackend(GtkOptions options)
    : m_options(options),
      m_secret(make_secret()),
      m_main_thread(std::this_thread::get_id()),
      m_queue(std::make_shared<Queue>()) {
    // A context of its own, so that the scheme is registered before its first web view.
    m_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(m_context, std::string(local_page_scheme).c_str(),
                                           serve_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(local_page_scheme).c_str());
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
    // Connected on the context, so the handler covers every web view made from this context.
    g_signal_connect(m_context, "download-started", G_CALLBACK(cancel_download), nullptr);
}

GtkBackend::~GtkBackend() {
    // Closing first drops queued tasks and timers and makes later posts fail before the loop and
    // the context are released.
    close();
    if (m_loop) {
        g_main_loop_unref(m_loop);
    }
    if (m_context) {
        g_object_unref(m_context);
    }
}

void GtkBackend::attach(AppSink& sink) {
    m_sink = &sink;
}

std::string GtkBackend::served_local_page_origin() const {
    return std::string(custom_scheme_local_page_origin);
}

// The queue of work for the main thread. Sources of the loop hold it, not the backend.
struct GtkBackend::Queue {
    // Guards every field below except `quit`.
    std::mutex mutex;
    std::deque<Task> tasks;
    // True while one drain is scheduled and has not yet taken the tasks; it keeps a burst of posts
    // down to a single idle source.
    bool wake_pending = false;
    // Once set, `post` and `post_after` return false.
    bool closed = false;
    // Pending delayed tasks keyed by an id that rises from 1; an entry missing when its timeout
    // fires means the queue was closed.
    std::map<std::uint64_t, Task> timers;
    std::uint64_t next_timer = 0;
    // Set on the main thread by `quit`.
    bool quit = false;

    // Each idle source owns a heap copy of the shared pointer, so the queue outlives the backend
    // for as long as a source exists.
    static void release(gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); }

    static gboolean drain(gpointer data) {
        Queue& queue = **static_cast<std::shared_ptr<Queue>*>(data);
        // The tasks queued so far; those they queue wait for the next round, after native
        // events.
        std::deque<Task> batch;
        {
            std::lock_guard lock(queue.mutex);
            // The flag is cleared in the same locked step as the swap, so a task posted while the
            // batch runs schedules a fresh drain.
            queue.wake_pending = false;
            batch.swap(queue.tasks);
        }
        // Checked before each task, so a task that calls `quit` stops the batch; the remaining
        // tasks are destroyed with `batch`.
        while (!batch.empty() && !queue.quit) {
            Task task = std::move(batch.front());
            batch.pop_front();
            task();
        }
        // After `quit` the rest are dropped with the loop.
        return G_SOURCE_REMOVE;
    }

    // Returns false and drops the task when closed. Only the first post since the last drain adds
    // an idle source: three posts before a drain give one `g_idle_add`, and the drain runs all
    // three in order.
    bool post(const std::shared_ptr<Queue>& self, Task task) {
        {
            std::lock_guard lock(mutex);
            if (closed) {
                return false;
            }
            tasks.push_back(std::move(task));
            if (wake_pending) {
                return true;
            }
            wake_pending = true;
        }
        g_idle_add_full(G_PRIORITY_DEFAULT, &Queue::drain, new std::shared_ptr<Queue>(self),
                        &Queue::release);
        return true;
    }

    // The due task goes through `post`, so it runs in a drain in order with the other queued
    // tasks. If the queue closed in between, the post fails and the task is dropped.
    static gboolean timer_due(gpointer data) {
        auto* timer = static_cast<std::pair<std::shared_ptr<Queue>, std::uint64_t>*>(data);
        Queue& queue = *timer->first;
        Task due;
        {
            std::lock_guard lock(queue.mutex);
            auto it = queue.timers.find(timer->second);
            if (it == queue.timers.end()) {
                return G_SOURCE_REMOVE;
            }
            due = std::move(it->second);
            queue.timers.erase(it);
        }
        (void)queue.post(timer->first, std::move(due));
        return G_SOURCE_REMOVE;
    }
};

bool GtkBackend::post(Task task) {
    return m_queue->post(m_queue, std::move(task));
}

bool GtkBackend::post_after(std::chrono::milliseconds delay, Task task) {
    std::uint64_t key = 0;
    {
        std::lock_guard lock(m_queue->mutex);
        if (m_queue->closed) {
            return false;
        }
        // Pre-increment makes the first key 1.
        key = ++m_queue->next_timer;
        m_queue->timers.emplace(key, std::move(task));
    }
    // A negative delay becomes zero, so -5 ms fires at the next timeout dispatch.
    const auto ms = delay.count() < 0 ? 0 : delay.count();
    using Timer = std::pair<std::shared_ptr<Queue>, std::uint64_t>;
    // One-shot: `timer_due` always returns G_SOURCE_REMOVE, and the destroy notify then frees the
    // pair.
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), &Queue::timer_due,
                       new Timer(m_queue, key),
                       [](gpointer data) { delete static_cast<Timer*>(data); });
    return true;
}

void GtkBackend::run(const std::function<void()>& started,
                     const std::function<void()>& on_terminate) {
    // The loop is created here on the default context, the one that `g_idle_add_full` and
    // `g_timeout_add_full` attach their sources to.
    m_main_thread = std::this_thread::get_id();
    m_loop = g_main_loop_new(nullptr, FALSE);
    std::vector<guint> signal_sources;
    // A heap copy whose address each signal source keeps. It lives until `run` returns, after
    // those sources are removed.
    auto terminate = std::make_unique<std::function<void()>>(on_terminate);
    if (m_options.catch_termination_signals) {
        for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
            signal_sources.push_back(g_unix_signal_add(
                signal_number,
                [](gpointer data) -> gboolean {
                    (*static_cast<std::function<void()>*>(data))();
                    // Staying installed lets a repeated signal call `on_terminate` again.
                    return G_SOURCE_CONTINUE;
                },
                terminate.get()));
        }
    }
    // A request that came before the loop: the application ends before it starts.
    if (m_options.catch_termination_signals && platform::take_early_termination_request()) {
        (*terminate)();
    }
    // Runs before the loop exists as a running loop; tasks it posts wait for the drain once the
    // loop runs.
    started();
    // Running the loop would clear an earlier `g_main_loop_quit`, so a quit already requested by
    // `started` or by the early termination skips the loop.
    if (!m_queue->quit) {
        g_main_loop_run(m_loop);
    }
    for (guint source : signal_sources) {
        g_source_remove(source);
    }
    // After the loop ends, posts fail from here on and unrun tasks and timers are dropped.
    close();
}

void GtkBackend::quit() {
    // Set even before `run` creates the loop, so an early quit keeps `run` from entering it.
    m_queue->quit = true;
    if (m_loop) {
        g_main_loop_quit(m_loop);
    }
}

void GtkBackend::close() {
    std::deque<Task> dropped;
    std::map<std::uint64_t, Task> timers;
    {
        std::lock_guard lock(m_queue->mutex);
        // Closing in the same locked step as the swaps ensures no task can be queued after the
        // tasks are taken.
        m_queue->closed = true;
        dropped.swap(m_queue->tasks);
        timers.swap(m_queue->timers);
    }
    // Dropped outside the lock: their captures may post or wait.
}

Result<std::unique_ptr<NativeWindow>> GtkBackend::create_window(const WindowSpec& spec,
                                                                WindowSink& sink) {
    GtkNativeWindow* made = nullptr;
    // `make_window` fills `made`. Only a successful window is recorded, and a window with the same
    // label replaces the older entry.
    auto window = make_window(*this, spec, sink, made);
    if (window) {
        m_windows[spec.settings.label] = made;
    }
    return window;
}

Result<std::unique_ptr<NativeTray>> GtkBackend::create_tray(const TrayIcon& tray) {
    GtkNativeTray* made = nullptr;
    auto native = make_tray(*this, tray, made);
    if (native) {
        m_trays[tray.id()] = made;
    }
    return native;
}

void GtkBackend::track_menu_item(const void* node, GtkWidget* widget) {
    // A node may have several widgets. The destroy handler removes just this one, and the
    // closure's destroy notify frees the watch.
    m_menu_items.emplace(node, widget);
    g_signal_connect_data(
        widget, "destroy", G_CALLBACK(forget_menu_item), new MenuItemWatch{this, node},
        [](gpointer data, GClosure*) { delete static_cast<MenuItemWatch*>(data); },
        GConnectFlags{});
}

void GtkBackend::forget_menu_item(GtkWidget* gone, gpointer data) {
    auto* watch = static_cast<MenuItemWatch*>(data);
    // Erases only the pair whose widget was destroyed; the node's other widgets stay tracked.
    auto [first, last] = watch->backend->m_menu_items.equal_range(watch->node);
    for (auto it = first; it != last; ++it) {
        if (it->second == gone) {
            watch->backend->m_menu_items.erase(it);
            return;
        }
    }
}

// Applies the node's current text and enabled state to every widget tracked for it. A value the
// item cannot give leaves that property of the widgets unchanged.
void GtkBackend::menu_item_changed(const MenuItem& item) {
    auto text = item.text();
    auto enabled = item.is_enabled();
    auto [first, last] = m_menu_items.equal_range(item.node().get());
    for (auto it = first; it != last; ++it) {
        if (text) {
            gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text->c_str());
        }
        if (enabled) {
            gtk_widget_set_sensitive(it->second, *enabled);
        }
    }
}

void GtkBackend::forget(GtkNativeWindow* window) {
    // Matches by pointer, so every label entry that names this window goes, whatever its key.
    std::erase_if(m_windows, [window](const auto& entry) { return entry.second == window; });
}

void GtkBackend::forget(GtkNativeTray* tray) {
    std::erase_if(m_trays, [tray](const auto& entry) { return entry.second == tray; });
}

// These lookups give nullptr for an unknown label or tray id.
GtkWindow* GtkBackend::gtk_window(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : window_of(*it->second);
}

WebKitWebView* GtkBackend::web_view(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : web_view_of(*it->second);
}

GtkMenuBar* GtkBackend::menu_bar(std::string_view label) {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : menu_bar_of(*it->second);
}

AppIndicator* GtkBackend::indicator(std::string_view tray_id) {
    auto it = m_trays.find(tray_id);
    return it == m_trays.end() ? nullptr : indicator_of(*it->second);
}

}  // namespace kelvo::shell::gtk

namespace kelvo::shell {

// Uses the default options, passes a creation error's text through unchanged, and hands the
// backend out as the generic `Backend`.
Result<std::shared_ptr<Backend>> make_default_backend() {
    auto backend = gtk::GtkBackend::create();
    if (!backend) {
        return fail(backend.error());
    }
    return std::shared_ptr<Backend>(std::move(backend).value());
}

}  // namespace kelvo::shell
