// The GTK 3 and WebKitGTK 4.1 backend: real windows with a web engine, a menu bar per window and
// tray icons through AppIndicator. It is the default backend of the Linux build.
//
// The event loop is GLib's default main context, run on the main thread. Work from other threads
// is queued and the loop woken with `g_idle_add_full`; the queue is emptied, unrun, when the loop
// closes, so that nobody waits for it for ever.
//
// Web views: the local pages are served from memory under the custom scheme
// ("shell://localhost/", `custom_scheme_local_page_origin`), with their media type, status and
// headers (the content-security policy among them), because the engine cannot answer requests of
// an http origin itself. Initialization scripts are user scripts injected at document start, in the
// top frame only or in every frame as asked. The IPC object is injected in the top frame only and
// carries a secret made for the run: the engine's message handler is reachable from frames too,
// and a message without the secret is refused. A call's page URL is the URL of the document the
// main frame has committed.
//
// Navigation: the engine asks `decide-policy` for every navigation, sub-frame ones included,
// without telling which frame it is for, so nothing is decided there. The navigation hook is asked
// about the main frame's loads alone (`load-changed`, whose address is the main frame's): when one
// starts and again at each redirect; a refused one is stopped, and a main-frame response is shown
// only when the hook has said yes to its address. A frame's own navigations stay in the frame,
// under the engine's and the page's policy. Links that ask for a new window and `window.open` ask
// the new-window hook. Failed loads are reported with the `WebErrorStatus` of
// `web_error_status`/`tls_error_status`.
//
// Window size: the inner size is the content area under the menu bar, where the web view is,
// known at once (the size asked for until the display confirms it), not after a layout pass.
//
// Web process: when the engine's web process ends (a crash, the memory limit) or has not answered
// for 10 s (then the backend ends it), the page the view showed loads again in a new one, and the
// window raises `WindowEvent::web_process_failed`.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "shell/backend.h"
#include "shell/reload_rule.h"

typedef struct _AppIndicator AppIndicator;

namespace kelvo::shell::gtk {

struct GtkOptions {
    // Whether SIGINT and SIGTERM ask the running application to exit with code 0.
    bool catch_termination_signals = true;
    // When a page whose web process ended or stopped answering is reloaded.
    ReloadRule::Limits reload_limits;
};

// What the program says when no display can be opened.
std::string no_display_message();

// The web error status of a failed load (`load-failed`): refused connections are
// `CannotConnect`, unknown host names `HostNameNotResolved`, cancelled loads `OperationCanceled`,
// and so on; what has no status of its own is `Unknown`.
// The engine's own failures that come with no domain are told apart by their message (too many
// redirects is `RedirectFailed`).
WebErrorStatus web_error_status(GQuark domain, int code, std::string_view message = {});
// The web error status of a certificate the engine refused (`load-failed-with-tls-errors`).
WebErrorStatus tls_error_status(GTlsCertificateFlags errors);

class GtkNativeWindow;
class GtkNativeTray;

class GtkBackend final : public Backend {
public:
    // Opens the display; fails with `no_display_message()` when there is none.
    static Result<std::shared_ptr<GtkBackend>> create(GtkOptions options = {});
    ~GtkBackend() override;

    // --- Backend.
    void attach(AppSink& sink) override;
    bool post(Task task) override;
    bool post_after(std::chrono::milliseconds delay, Task task) override;
    void run(const std::function<void()>& started,
             const std::function<void()>& on_terminate) override;
    void quit() override;
    void close() override;
    std::string served_local_page_origin() const override;
    Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec,
                                                        WindowSink& sink) override;
    Result<std::unique_ptr<NativeTray>> create_tray(const TrayIcon& tray) override;
    void menu_item_changed(const MenuItem& item) override;

    // --- The native objects, for tests and tools (main thread; null when there is none).
    GtkWindow* gtk_window(std::string_view label);
    WebKitWebView* web_view(std::string_view label);
    GtkMenuBar* menu_bar(std::string_view label);
    AppIndicator* indicator(std::string_view tray_id);

    // Internal: used by the windows, menus and trays of this backend (main thread).
    AppSink& sink() { return *m_sink; }
    const GtkOptions& options() const { return m_options; }
    WebKitWebContext* web_context() { return m_context; }
    const std::string& ipc_secret() const { return m_secret; }
    // Keeps the native menu items showing `node` in step with it.
    void track_menu_item(const void* node, GtkWidget* widget);
    void forget(GtkNativeWindow* window);
    void forget(GtkNativeTray* tray);

private:
    struct Queue;
    struct MenuItemWatch {
        GtkBackend* backend;
        const void* node;
    };
    explicit GtkBackend(GtkOptions options);
    static void forget_menu_item(GtkWidget* gone, gpointer data);

    const GtkOptions m_options;
    AppSink* m_sink = nullptr;
    WebKitWebContext* m_context = nullptr;
    std::string m_secret;
    std::atomic<std::thread::id> m_main_thread;

    // Tasks for the main thread, shared with the loop's sources, which may outlive the backend.
    std::shared_ptr<Queue> m_queue;

    // Main thread only.
    GMainLoop* m_loop = nullptr;
    std::map<std::string, GtkNativeWindow*, std::less<>> m_windows;
    std::map<std::string, GtkNativeTray*, std::less<>> m_trays;
    std::multimap<const void*, GtkWidget*> m_menu_items;
};

}  // namespace kelvo::shell::gtk
