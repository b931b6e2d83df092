// The host in a real window: the shell assembled exactly as the `kelvo` program assembles it (its
// facilities, handlers, setup and run events, with the product's configuration) on the GTK
// backend, on a virtual display and session bus of the test program's own, beside the stand-in
// engine (copied next to this program under the engine's name). A loopback app server stands in
// for the web app, a recording program for the system's opener (`xdg-open` on PATH). The test
// drives the window from its own thread as a user and the pages would.
#include <libayatana-appindicator/app-indicator.h>

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server.h"
#include "config/local_pages.h"
#include "config/shell_context.h"
#include "deadline_race.h"
#include "host/host_log.h"
#include "host/run_events.h"
#include "main/host_main.h"
#include "shell/app.h"
#include "shell/facility.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/opener_budget.h"
#include "system.h"
#include "temp_folder.h"
#include "tests/shell/gtk/gtk_driver.h"
#include "tests/shell/gtk/gtk_session.h"
#include "tests/shell/opener_record.h"

namespace kelvo::host {
namespace {

using namespace std::chrono_literals;
using gtk_driver::find_item;
using scenarios::AppServer;

// What the window showed and what its pages' policy refused, seen from inside the web view: a
// facility of the test's own that watches window "main" from its creation, before its first page.
class PageWatch : public shell::Facility {
public:
    explicit PageWatch(std::shared_ptr<shell::gtk::GtkBackend> backend)
        : m_backend(std::move(backend)) {}

    std::string_view name() const override { return "test-page-watch"; }

    // Every top-level page reports what its content-security policy refused.
    std::vector<shell::InitScript> page_scripts() const override {
        return {
            {"document.addEventListener('securitypolicyviolation', function (e) {"
             "  window.webkit.messageHandlers.kelvoTestWatch.postMessage("
             "    e.violatedDirective + ' ' + e.blockedURI + ' on ' + location.href); });",
             shell::InitScript::Frames::MainFrameOnly}};
    }

    void on_window_created(shell::Window& window) override {
        if (window.label() != "main") {
            return;
        }
        WebKitWebView* view = m_backend->web_view("main");
        g_signal_connect(view, "load-changed", G_CALLBACK(&PageWatch::load_changed), this);
        g_signal_connect(view, "resource-load-started", G_CALLBACK(&PageWatch::request_made), this);
        WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
        g_signal_connect(manager, "script-message-received::kelvoTestWatch",
                         G_CALLBACK(&PageWatch::violation), this);
        webkit_user_content_manager_register_script_message_handler(manager, "kelvoTestWatch");
        g_signal_connect(webkit_web_view_get_context(view), "download-started",
                         G_CALLBACK(&PageWatch::download_started), this);
    }

    // The URLs of the pages the window committed to, in order.
    std::vector<std::string> visited() const {
        std::lock_guard lock(m_mutex);
        return m_visited;
    }
    // The addresses the main frame's documents were requested from, in order. The backend's
    // handler runs before this one: by the time an address is here, the backend has been told
    // of every load before it.
    std::vector<std::string> requested() const {
        std::lock_guard lock(m_mutex);
        return m_requested;
    }
    std::vector<std::string> violations() const {
        std::lock_guard lock(m_mutex);
        return m_violations;
    }

    // The downloads the web view started, and how many of them have ended, and failed.
    struct Downloads {
        int started = 0;
        int finished = 0;  // whether they failed or not
        int failed = 0;
    };
    Downloads downloads() const {
        std::lock_guard lock(m_mutex);
        return m_downloads;
    }

private:
    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
        if (event == WEBKIT_LOAD_COMMITTED) {
            auto* watch = static_cast<PageWatch*>(self);
            std::lock_guard lock(watch->m_mutex);
            watch->m_visited.emplace_back(webkit_web_view_get_uri(view));
        }
    }
    static void request_made(WebKitWebView* view, WebKitWebResource* resource,
                             WebKitURIRequest* request, gpointer self) {
        if (resource == webkit_web_view_get_main_resource(view)) {
            auto* watch = static_cast<PageWatch*>(self);
            const char* uri = webkit_uri_request_get_uri(request);
            std::lock_guard lock(watch->m_mutex);
            watch->m_requested.emplace_back(uri ? uri : "");
        }
    }
    static void download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
        auto* watch = static_cast<PageWatch*>(self);
        {
            std::lock_guard lock(watch->m_mutex);
            ++watch->m_downloads.started;
        }
        g_signal_connect(download, "failed", G_CALLBACK(&PageWatch::download_failed), self);
        g_signal_connect(download, "finished", G_CALLBACK(&PageWatch::download_finished), self);
    }
    static void download_failed(WebKitDownload*, GError*, gpointer self) {
        auto* watch = static_cast<PageWatch*>(self);
        std::lock_guard lock(watch->m_mutex);
        ++watch->m_downloads.failed;
    }
    static void download_finished(WebKitDownload*, gpointer self) {
        auto* watch = static_cast<PageWatch*>(self);
        std::lock_guard lock(watch->m_mutex);
        ++watch->m_downloads.finished;
    }
    static void violation(WebKitUserContentManager*, JSCValue* value, gpointer self) {
        auto* watch = static_cast<PageWatch*>(self);
        char* text = jsc_value_to_string(value);
        std::lock_guard lock(watch->m_mutex);
        watch->m_violations.emplace_back(text ? text : "?");
        g_free(text);
    }

    std::shared_ptr<shell::gtk::GtkBackend> m_backend;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_visited;
    std::vector<std::string> m_requested;
    std::vector<std::string> m_violations;
    Downloads m_downloads;
};

// An app page with a link to an outside host, a link the host refuses (a loopback address that is
// neither the app's nor the engine's), an outside link for a new window, and a frame from another
// origin.
std::string app_page(const std::string& frame_origin) {
    return "<!doctype html><html><head><title>app home</title></head><body>"
           "<h1>app home</h1>"
           "<p><a id=out href='https://outside.invalid/docs?x=1'>outside</a></p>"
           "<p><a id=refused href='http://127.0.0.2:9/elsewhere'>refused</a></p>"
           "<p><a id=blank target=_blank href='https://outside.invalid/new'>new window</a></p>"
           "<script>window.addEventListener('message', function (e) {"
           "  window.__frame = e.data; });</script>"
           "<iframe src='" +
           frame_origin + "/frame'></iframe></body></html>";
}

// A frame that reports what it can reach: the bridge, the shell's IPC object, and the engine's
// message handler called straight.
constexpr char kFramePage[] = R"(<!doctype html><title>frame</title><script>
var seen = {bridge: typeof window.__KELVO_SHELL__, ipc: typeof window.__KELVO_IPC__};
window.webkit.messageHandlers.kelvoIpc.postMessage({command: "shell_info", args: {}})
  .then(function (r) { seen.reply = r; parent.postMessage(seen, "*"); },
        function (e) { seen.error = String(e); parent.postMessage(seen, "*"); });
</script>)";

class HostOnGtk : public ::testing::Test {
protected:
    void SetUp() override {
        // The system's opener: a recording stand-in found on PATH as `xdg-open`.
        std::filesystem::create_directories(m_folder.path() / "bin");
        std::filesystem::create_symlink(RECORDING_OPENER, m_folder.path() / "bin" / "xdg-open");
        set("PATH", (m_folder.path() / "bin").string() + ":" + std::getenv("PATH"));
        set("KELVO_TEST_OPENER_RECORD", opener_record().string());
        set("KELVO_STANDIN_EVENTS", (m_folder.path() / "engine-events.txt").string());
        set("KELVO_STANDIN_RECORD", engine_record().string());
        settle_host_log_path("io.kelvo.app");
    }

    // Sets `name` for the host and the engine it starts.
    static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

    // Runs the host on this thread (GTK's main thread) with its app at `app`, and `scenario` on
    // another thread once it is ready; the host ends when the scenario has.
    void run(const AppServer& app, const std::function<void()>& scenario) {
        set("KELVO_PUBLIC_APP_URL", app.origin());
        // The log of this test program's earlier runs is not this run's.
        std::error_code error;
        const auto size = std::filesystem::file_size(*host_log_path(), error);
        m_log_start = error ? 0 : size;
        shell::gtk::GtkOptions options;
        options.catch_termination_signals = false;
        options.reload_limits = reload_limits;
        auto backend = shell::gtk::GtkBackend::create(options);
        ASSERT_TRUE(backend.ok()) << backend.error();
        m_backend = *backend;
        m_watch = std::make_shared<PageWatch>(m_backend);
        auto built = host_app_builder(m_backend).facility(m_watch).build(
            config::build_shell_context(config::local_page_table()));
        ASSERT_TRUE(built.ok()) << built.error();
        shell::App host = std::move(built).value();
        m_app.emplace(host.handle());
        std::thread worker;
        host.run_return([&](shell::AppHandle& handle, const shell::RunEvent& event) {
            handle_run_event(handle, event);
            if (event.kind() == shell::RunEvent::Kind::Ready) {
                worker = std::thread([&scenario, handle] {
                    scenario();
                    handle.exit(0);
                });
            }
        });
        if (worker.joinable()) {
            worker.join();
        }
    }

    std::string eval(const std::string& script) {
        return gtk_driver::eval(*m_app, *m_backend, "main", script);
    }
    bool wait_for(const std::string& condition) {
        return gtk_driver::wait_for(*m_app, *m_backend, "main", condition);
    }

    std::string url() {
        auto window = m_app->get_window("main");
        if (!window) {
            return "";
        }
        auto shown = window->url();
        return shown ? shown->href() : "";
    }

    // Waits until the window shows a page whose URL starts with `prefix` and has loaded.
    bool wait_for_page(const std::string& prefix) {
        const bool shown = gtk_driver::wait_until([&] {
            return url().starts_with(prefix) && eval("document.readyState") == "\"complete\"" &&
                   eval("location.href").starts_with("\"" + prefix);
        });
        EXPECT_TRUE(shown) << "the window never showed " << prefix << "; it shows " << url();
        return shown;
    }

    // Waits until the window has committed to a page whose URL starts with `prefix`, among the
    // pages from the `from`th on.
    bool wait_for_visit(const std::string& prefix, std::size_t from) {
        const bool visited = gtk_driver::wait_until([&] {
            const auto pages = m_watch->visited();
            return std::any_of(
                pages.begin() + static_cast<std::ptrdiff_t>(std::min(from, pages.size())),
                pages.end(), [&](const std::string& page) { return page.starts_with(prefix); });
        });
        EXPECT_TRUE(visited) << "the window never went to " << prefix << "; it went to "
                             << ::testing::PrintToString(m_watch->visited());
        return visited;
    }

    std::string local(const std::string& page) { return m_app->local_page_origin() + "/" + page; }

    // The messages of the host log's whole lines written since the run began.
    std::vector<std::string> log_messages() const {
        std::ifstream in(*host_log_path(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_log_start));
        std::vector<std::string> messages;
        for (std::string line; std::getline(in, line) && !in.eof();) {
            messages.push_back(line.substr(line.find(' ') + 1));
        }
        return messages;
    }

    // The run's first log message that starts with `prefix`, if any yet.
    std::optional<std::string> log_message(const std::string& prefix) const {
        for (const std::string& message : log_messages()) {
            if (message.starts_with(prefix)) {
                return message;
            }
        }
        return std::nullopt;
    }

    // Waits for the run's host log to hold the message `message` among its messages from the
    // `from`th on. Others may come before it: on a loaded machine the host's own navigations
    // can be cancelled by the next one, and are logged so.
    bool wait_for_log(const std::string& message, std::size_t from = 0) const {
        const bool found = gtk_driver::wait_until([&] {
            const auto messages = log_messages();
            return from < messages.size() &&
                   std::find(messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end(),
                             message) != messages.end();
        });
        EXPECT_TRUE(found) << "no \"" << message << "\" after the log's first " << from
                           << " messages: " << ::testing::PrintToString(log_messages());
        return found;
    }

    // The engine's start ended at its deadline (10 s) without a healthy answer. Where the engine
    // answers healthy within a few seconds of its start, only a machine too slow to let it or the
    // watchdog run does that.
    bool engine_start_failed_at_its_deadline() const {
        auto failed = log_message("engine Failed after_ms=");
        return failed && std::stoll(failed->substr(failed->find('=') + 1)) >= 10000;
    }

    // Waits for the watchdog's "engine Ready" line; where its start deadline passed first, the
    // attempt was too slow.
    bool wait_for_engine_ready(fixtures::Attempt& attempt) {
        bool ready = false;
        gtk_driver::wait_until([&] {
            ready = log_message("engine Ready after_ms=").has_value();
            return ready || engine_start_failed_at_its_deadline();
        });
        if (!ready && engine_start_failed_at_its_deadline()) {
            attempt.too_slow("the engine's start deadline passed before it was seen healthy");
            return false;
        }
        EXPECT_TRUE(ready) << "no \"engine Ready\" line: "
                           << ::testing::PrintToString(log_messages());
        return ready;
    }

    // Activates the item labelled `label` of the menu bar of window "main" (`tray` false) or of
    // the tray's menu.
    void activate(const std::string& label, bool tray = false) {
        const bool found = gtk_driver::on_main<bool>(*m_app, [&] {
            GtkWidget* menu =
                tray ? GTK_WIDGET(app_indicator_get_menu(m_backend->indicator("kelvo")))
                     : GTK_WIDGET(m_backend->menu_bar("main"));
            GtkMenuItem* item = find_item(menu, label);
            if (item) {
                gtk_menu_item_activate(item);
            }
            return item != nullptr;
        });
        EXPECT_TRUE(found) << label;
    }

    bool window_visible() {
        return gtk_driver::on_main<bool>(*m_app, [&] {
            return gtk_widget_get_visible(GTK_WIDGET(m_backend->gtk_window("main")));
        });
    }

    // Saves the display to `name`.png in the screenshot folder, when the run names one, once the
    // page has drawn two frames.
    void screenshot(const std::string& name) {
        const char* dir = std::getenv("KELVO_SCREENSHOT_DIR");
        if (!dir) {
            return;
        }
        // Armed again on a document that replaced the page meanwhile (a status page gives way as
        // the engine's state moves on), which would never set the flag of the one before.
        const std::string arm =
            "(window.__painted = false, requestAnimationFrame(function () {"
            " requestAnimationFrame(function () { window.__painted = true; }); }), false)";
        eval(arm);
        EXPECT_TRUE(wait_for("window.__painted === true || (window.__painted === undefined && " +
                             arm + ")"))
            << name;
        std::this_thread::sleep_for(500ms);  // the frame reaches the display
        std::filesystem::create_directories(dir);
        gtk_driver::screenshot(*m_app, std::filesystem::path(dir) / (name + ".png"));
    }

    // Checks that the page shown is one of the host's local pages, in its policy: its styles
    // applied, nothing refused, and no bridge.
    void expect_local_page_in_its_policy() {
        EXPECT_EQ(m_watch->violations(), std::vector<std::string>{}) << url();
        EXPECT_TRUE(
            wait_for("document.readyState === 'complete' && document.styleSheets.length > 0"))
            << url() << "; pages: " << ::testing::PrintToString(m_watch->visited());
        EXPECT_EQ(eval("typeof window.__KELVO_SHELL__"), "\"undefined\"") << url();
    }

    // Calls shell_info through the page's bridge; the reply's JSON text.
    std::string shell_info_through_bridge() {
        eval(
            "(window.__reply = undefined, window.__KELVO_SHELL__.invoke('shell_info', {}).then("
            "function (r) { window.__reply = r; }, function (e) { window.__reply = 'refused ' + "
            "e; }), 0)");
        if (!wait_for("window.__reply !== undefined")) {
            return "no reply";
        }
        return eval("window.__reply");
    }

    std::filesystem::path opener_record() const { return m_folder.path() / "opener.txt"; }
    std::filesystem::path engine_record() const { return m_folder.path() / "engine.json"; }

    // Ends the engine the host started, outright.
    void crash_the_engine() {
        std::ifstream in(engine_record());
        const auto record = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(record.is_object() && record.contains("pid")) << "no engine record";
        ASSERT_EQ(::kill(record["pid"].get<pid_t>(), SIGKILL), 0);
    }

    // The bound on reloads of a page whose web process failed, for the next `run`: counted over
    // ten minutes, longer than any test takes. A web process that does not answer is ended only
    // by a test that hangs it: a page that a loaded machine keeps busy is not taken as hung.
    shell::ReloadLimits reload_limits{
        .unresponsive = std::chrono::minutes(10), .window = std::chrono::minutes(10), .reloads = 3};

    std::shared_ptr<shell::gtk::GtkBackend> m_backend;
    std::shared_ptr<PageWatch> m_watch;
    std::optional<shell::AppHandle> m_app;

private:
    fixtures::TempFolder m_folder;
    std::uintmax_t m_log_start = 0;
};

// On the app: the bridge is there and answers; a frame from elsewhere has neither the bridge nor
// the shell's IPC, and its call to the web view's handler is refused; a link to an outside host
// goes to the system's browser and the window stays; a refused link stays refused.
TEST_F(HostOnGtk, OnTheAppTheBridgeAnswersAndOutsideLinksGoToTheBrowser) {
    AppServer frames(true);
    frames.page("/frame", kFramePage);
    AppServer app(true);
    app.page("/", app_page(frames.origin()));
    run(app, [&] {
        ASSERT_TRUE(wait_for_page(app.origin() + "/"));
        EXPECT_EQ(eval("document.title"), "\"app home\"");
        EXPECT_EQ(eval("typeof window.__KELVO_SHELL__.invoke"), "\"function\"");
        EXPECT_THAT(shell_info_through_bridge(), ::testing::HasSubstr("\"hostOs\":\"linux\""));
        screenshot("host-app-page");

        ASSERT_TRUE(wait_for("window.__frame"));
        EXPECT_EQ(eval("window.__frame.bridge"), "\"undefined\"");
        EXPECT_EQ(eval("window.__frame.ipc"), "\"undefined\"");
        EXPECT_EQ(eval("window.__frame.reply && window.__frame.reply.ok"), "false");
        EXPECT_EQ(frames.request_lines(), std::vector<std::string>{"GET /frame"});

        // The refused link first: by the time the outside link has reached the opener, the web
        // view has asked about both, in order.
        eval("(document.getElementById('refused').click(), 0)");
        eval("(document.getElementById('out').click(), 0)");
        auto opened = shell::testing::wait_for_opener_starts(opener_record());
        ASSERT_TRUE(opened.has_value()) << "the outside link never reached the opener";
        EXPECT_EQ(*opened,
                  (std::vector<std::vector<std::string>>{{"https://outside.invalid/docs?x=1"}}));
        // A new window for an outside link goes to the browser too.
        eval("(document.getElementById('blank').click(), 0)");
        opened = shell::testing::wait_for_opener_starts(opener_record(), 2);
        ASSERT_TRUE(opened.has_value()) << "the new-window link never reached the opener";
        EXPECT_EQ(opened->back(), std::vector<std::string>{"https://outside.invalid/new"});

        // The window stayed on the app page, which is still the one loaded.
        EXPECT_EQ(url(), app.origin() + "/");
        EXPECT_EQ(eval("document.title"), "\"app home\"");
        EXPECT_EQ(eval("window.__frame.bridge"), "\"undefined\"");
        EXPECT_EQ(app.request_lines(0).back(), "GET /");
    });
}

// With the app down, the host shows offline.html (the start page gives way at the watcher's first
// probe, often before the web view has shown it), in its policy and without the bridge. The app
// comes up and is opened; once the engine is ready, the menu's scanner item opens the engine's
// page, which has the bridge too.
TEST_F(HostOnGtk, LocalPagesThenTheAppThenTheEnginePage) {
    set("KELVO_STANDIN_HEALTHY_AFTER_MS", "2500");
    fixtures::run_again_when_too_slow([&](fixtures::Attempt& attempt) {
        AppServer app(false);
        run(app, [&] {
            ASSERT_TRUE(wait_for_page(local("offline.html")));
            expect_local_page_in_its_policy();
            screenshot("host-offline");

            app.up();
            ASSERT_TRUE(wait_for_page(app.origin() + "/"));
            EXPECT_EQ(eval("typeof window.__KELVO_SHELL__.invoke"), "\"function\"");

            ASSERT_TRUE(wait_for_engine_ready(attempt));
            activate("الماسح");
            ASSERT_TRUE(wait_for("!location.href.startsWith('" + app.origin() +
                                 "') && document.readyState === 'complete'"));
            EXPECT_THAT(url(), ::testing::StartsWith("http://127.0.0.1:"));
            EXPECT_EQ(eval("typeof window.__KELVO_SHELL__.invoke"), "\"function\"") << url();
            EXPECT_THAT(shell_info_through_bridge(), ::testing::HasSubstr("\"hostOs\":\"linux\""));
            screenshot("host-engine-page");
        });
    });
}

// The title bar's close hides the window; the tray's "open" shows it again; the menu bar's app
// item shows the start page, from which the host returns to the app.
TEST_F(HostOnGtk, CloseHidesAndTheMenusReachTheHost) {
    AppServer app(true);
    run(app, [&] {
        ASSERT_TRUE(wait_for_page(app.origin() + "/"));
        ASSERT_TRUE(window_visible());

        gtk_driver::on_main<int>(*m_app, [&] {
            gtk_window_close(m_backend->gtk_window("main"));
            return 0;
        });
        ASSERT_TRUE(gtk_driver::wait_until([&] { return !window_visible(); }));
        EXPECT_TRUE(m_app->get_window("main").has_value());

        activate("افتح النافذة", true);
        ASSERT_TRUE(gtk_driver::wait_until([&] { return window_visible(); }));

        const std::size_t before = app.request_count();
        const std::size_t pages = m_watch->visited().size();
        activate("كلفو");
        // The start page, and the watcher's probe from it, take the window back to the app.
        ASSERT_TRUE(wait_for_visit(app.origin() + "/", pages));
        ASSERT_TRUE(wait_for_page(app.origin() + "/"));
        EXPECT_THAT(app.request_lines(before), ::testing::Contains("HEAD /"));
    });
}

// The app goes down under the user: the failed load is logged with the web view's status, the
// offline page shows, and once the app is back the place the user was going to is opened.
TEST_F(HostOnGtk, AFailedLoadIsLoggedWithItsStatusAndTheOfflinePageShows) {
    AppServer app(true);
    run(app, [&] {
        ASSERT_TRUE(wait_for_page(app.origin() + "/"));
        app.down();
        const std::size_t logged = log_messages().size();
        eval("(location.href = '/reports/9', 0)");
        ASSERT_TRUE(wait_for_log("nav failed status=12 CannotConnect toward=app", logged));
        ASSERT_TRUE(wait_for_page(local("offline.html")));
        expect_local_page_in_its_policy();

        app.up();
        ASSERT_TRUE(wait_for_page(app.origin() + "/reports/9"));
    });
}

// Hostile pages on the app, each trying to take the window to a page of a refused origin (another
// loopback port, where the window would give the page the shell's IPC object). Each marks its
// attempt with `window.__tried`; `FRAMES` stands for the other origin.
struct HostileCase {
    const char* name;
    const char* app_script;
    const char* frame_script;
};

class HostilePages : public HostOnGtk, public ::testing::WithParamInterface<HostileCase> {};

std::string with_origin(std::string text, const std::string& origin) {
    for (std::size_t at = text.find("FRAMES"); at != std::string::npos;
         at = text.find("FRAMES", at + origin.size())) {
        text.replace(at, 6, origin);
    }
    return text;
}

TEST_P(HostilePages, CannotTakeTheWindowToARefusedOrigin) {
    const HostileCase& c = GetParam();
    AppServer frames(true);
    frames.page("/frame", with_origin(std::string("<!doctype html><title>frame</title><script>") +
                                          c.frame_script + "</script>",
                                      frames.origin()));
    frames.page("/elsewhere", "<!doctype html><title>elsewhere</title><p>elsewhere</p>");
    AppServer app(true);
    app.page("/", with_origin(std::string("<!doctype html><title>app home</title><body><script>"
                                          "window.addEventListener('message', function (e) {"
                                          " if (e.data === 'tried') { window.__tried = true; } });"
                                          "window.addEventListener('load', function () {") +
                                  c.app_script + "});</script></body>",
                              frames.origin()));
    app.page("/after", "<!doctype html><title>after</title>");
    run(app, [&] {
        ASSERT_TRUE(wait_for_page(app.origin() + "/"));
        auto left = [&] {
            const auto pages = m_watch->visited();
            return std::any_of(pages.begin(), pages.end(), [&](const std::string& page) {
                return page.starts_with(frames.origin());
            });
        };
        // The attempt is made (or has already succeeded); the engine is given time to finish it.
        ASSERT_TRUE(gtk_driver::wait_until(
            [&] { return left() || eval("window.__tried === true") == "true"; }));
        std::this_thread::sleep_for(2s);
        EXPECT_FALSE(left()) << ::testing::PrintToString(m_watch->visited());

        // The window is still on the app, which can still take it on.
        EXPECT_EQ(url(), app.origin() + "/");
        EXPECT_EQ(eval("typeof window.__KELVO_SHELL__.invoke"), "\"function\"");
        eval("(location.href = '/after', 0)");
        ASSERT_TRUE(wait_for_page(app.origin() + "/after"));
        EXPECT_FALSE(left()) << ::testing::PrintToString(m_watch->visited());
    });
}

void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    HostOnGtk, HostilePages,
    ::testing::Values(
        // A frame of the other origin sends the top to its own address, without a click.
        HostileCase{"framesetstop",
                    "document.body.appendChild(Object.assign("
                    "document.createElement('iframe'), {src: 'FRAMES/frame'}));",
                    "parent.postMessage('tried', '*'); top.location = location.href;"},
        // The page answers the host's questions about its frames itself, then navigates.
        HostileCase{"replacedqueries",
                    "Document.prototype.querySelectorAll = function () {"
                    " return [{src: 'FRAMES/elsewhere'}]; };"
                    "Document.prototype.querySelector = function () {"
                    " return {src: 'FRAMES/elsewhere'}; };"
                    "window.__tried = true; location.href = 'FRAMES/elsewhere';",
                    ""},
        // The page puts a frame of the target's address in itself, then navigates.
        HostileCase{"frameofthetarget",
                    "var f = document.createElement('iframe'); f.src = 'FRAMES/elsewhere';"
                    "f.onload = function () { window.__tried = true;"
                    " location.href = 'FRAMES/elsewhere'; };"
                    "document.body.appendChild(f);",
                    ""}),
    [](const ::testing::TestParamInfo<HostileCase>& param) {
        return std::string(param.param.name);
    });

// A frame of another origin that navigates itself, without a user's gesture, to outside addresses
// stays in its frame: nothing reaches the system's opener. The app page's own mail link does.
TEST_F(HostOnGtk, AFrameNavigatingItselfOutsideDoesNotReachTheOpener) {
    AppServer frames(true);
    frames.page("/frame",
                "<!doctype html><title>frame</title><script>"
                "var n = 0;"
                "function next() {"
                "  if (n === 6) { parent.postMessage('done', '*'); return; }"
                "  n += 1;"
                "  location.href = 'mailto:frame' + n + '@outside.invalid';"
                "  setTimeout(next, 150);"
                "}"
                "next();</script>");
    AppServer app(true);
    app.page("/",
             "<!doctype html><title>app home</title><body><script>"
             "window.addEventListener('message', function (e) {"
             " if (e.data === 'done') { window.__done = true; } });</script>"
             "<iframe src='" +
                 frames.origin() + "/frame'></iframe></body>");
    run(app, [&] {
        ASSERT_TRUE(wait_for_page(app.origin() + "/"));
        ASSERT_TRUE(wait_for("window.__done === true"));
        eval("(location.href = 'mailto:top@outside.invalid', 0)");
        auto opened = shell::testing::wait_for_opener_starts(opener_record());
        ASSERT_TRUE(opened.has_value()) << "the page's mail link never reached the opener";
        std::this_thread::sleep_for(1s);
        opened = shell::testing::wait_for_opener_starts(opener_record());
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, (std::vector<std::vector<std::string>>{{"mailto:top@outside.invalid"}}));
        EXPECT_EQ(url(), app.origin() + "/");
    });
}

// Files under the run's home, XDG folders and temporary folder whose names hold `marker`.
std::vector<std::string> files_named_with(const std::string& marker) {
    std::vector<std::string> found;
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const char* folder = std::getenv(variable);
        std::error_code error;
        std::filesystem::recursive_directory_iterator it(
            folder ? folder : "", std::filesystem::directory_options::skip_permission_denied,
            error);
        for (; !error && it != std::filesystem::recursive_directory_iterator();
             it.increment(error)) {
            if (it->path().filename().string().find(marker) != std::string::npos) {
                found.push_back(it->path().string());
            }
        }
    }
    return found;
}

// `save(href, name, then)` saves what `href` names as a file called `name`, as a link with a
// download attribute clicked by the page's script would, and calls `then` a moment later (a newer
// navigation of the same frame would replace one still pending).
constexpr char kSaveScript[] =
    "function save(href, name, then) { var a = document.createElement('a'); a.href = href;"
    " a.download = name; document.body.appendChild(a); a.click(); setTimeout(then, 300); }";

// Neither the app page nor a frame of another origin gets anything saved to disk: the links with a
// download attribute their scripts click (a blob, a data URL, an address of their own origin, an
// attachment of their own and of the other origin) start downloads that end, cancelled, before a
// file exists; the window stays on the app.
TEST_F(HostOnGtk, DownloadsThatPagesStartAreCancelledBeforeAnythingIsSaved) {
    AppServer frames(true);
    AppServer app(true);
    frames.page("/frame",
                std::string("<!doctype html><title>frame</title><body><script>") + kSaveScript +
                    "save(URL.createObjectURL(new Blob(['[Desktop Entry]'])),"
                    " 'kelvo-dl-frame.desktop', function () {"
                    " save('data:text/plain,alias%20ls=id', 'kelvo-dl-frame-bashrc', function () {"
                    " save('/file', 'kelvo-dl-frame-profile', function () {"
                    " save('/attachment', 'kelvo-dl-frame-own', function () {"
                    " parent.postMessage('saved', '*');"
                    " save('" +
                    app.origin() +
                    "/attachment', 'kelvo-dl-frame-cross', function () {});"
                    " }); }); }); });</script>");
    frames.page("/file", "frame file");
    frames.attachment("/attachment", "kelvo-dl-frame-attachment.txt");
    app.attachment("/attachment", "kelvo-dl-app-attachment.txt");
    app.page("/file", "app file");
    app.page("/",
             std::string("<!doctype html><title>app home</title><body><script>") + kSaveScript +
                 "window.addEventListener('message', function (e) {"
                 " if (e.data !== 'saved') { return; }"
                 " window.__frame_saved = true;"
                 " save(URL.createObjectURL(new Blob(['x'])), 'kelvo-dl-app-blob', function () {"
                 " save('data:text/plain,x', 'kelvo-dl-app-data', function () {"
                 " save('/file', 'kelvo-dl-app-same', function () {"
                 " save('/attachment', 'kelvo-dl-app-own', function () {"
                 " save('" +
                 frames.origin() +
                 "/attachment', 'kelvo-dl-app-cross', function () {"
                 " window.__saved = true; }); }); }); }); }); });"
                 "</script><iframe src='" +
                 frames.origin() + "/frame'></iframe></body>");
    run(app, [&] {
        ASSERT_TRUE(wait_for_page(app.origin() + "/"));
        ASSERT_TRUE(wait_for("window.__saved === true && window.__frame_saved === true"))
            << "page " << eval("String(window.__saved)") << ", frame "
            << eval("String(window.__frame_saved)") << ", shown " << url() << ", visited "
            << ::testing::PrintToString(m_watch->visited()) << ", downloads "
            << m_watch->downloads().started << ", frame requests "
            << ::testing::PrintToString(frames.request_lines());
        // The blobs, the data URLs, the own addresses and attachments (seven files where nothing
        // stops them); whatever became a download ends. On a loaded machine a click may come
        // while the one before is still pending and replace it, so fewer may start; each that
        // does must end without a file.
        auto all_ended = [&](int at_least) {
            return [&, at_least] {
                const auto seen = m_watch->downloads();
                return seen.started >= at_least && seen.finished == seen.started;
            };
        };
        const auto settled = std::chrono::steady_clock::now() + 5s;
        while (!all_ended(7)() && std::chrono::steady_clock::now() < settled) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(gtk_driver::wait_until(all_ended(1)))
            << "started " << m_watch->downloads().started << ", ended "
            << m_watch->downloads().finished;
        std::this_thread::sleep_for(1s);  // a late one would have started by now
        EXPECT_TRUE(gtk_driver::wait_until(all_ended(1)));
        const auto seen = m_watch->downloads();
        EXPECT_EQ(seen.failed, seen.started);
        EXPECT_EQ(files_named_with("kelvo-dl"), std::vector<std::string>{});
        EXPECT_EQ(url(), app.origin() + "/");
        EXPECT_EQ(eval("document.title"), "\"app home\"");
    });
}

// The opener processes of the test program that are running now (or wait to be reaped).
std::size_t openers_running() {
    std::size_t count = 0;
    const auto opener = std::filesystem::canonical(RECORDING_OPENER);
    for (std::uint32_t pid : fixtures::child_processes().value_or(std::vector<std::uint32_t>{})) {
        std::error_code error;
        const auto program =
            std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        count += !error && program == opener ? 1 : 0;
    }
    return count;
}

// An app page that sets its location to outside addresses in a loop gets no more openers started
// than the budget allows, each of them slow to end, and no thread for each; a link clicked once the
// budget has regained a start still opens. On a loaded machine WebKit may drop a navigation the
// page replaces before the host has decided on it; a flood of which fewer than the burst reached
// the host shows nothing, and runs again. The host may also decide on the flood's navigations
// well after the page made them: the test goes on only once a refused address it sets after the
// flood has been put to the host, and bounds the starts by the time that has passed when it
// counts them.
TEST_F(HostOnGtk, AFloodOfOutsideAddressesStartsOnlyWhatTheBudgetAllows) {
    set("KELVO_TEST_OPENER_HOLD_MS", "4000");
    AppServer app(true);
    app.page("/",
             "<!doctype html><title>app home</title><body>"
             "<a id=after href='https://outside.invalid/after'>after</a><script>"
             "window.flood = function () { var n = 0; (function next() {"
             " if (n === 40) { window.__flooded = true; return; }"
             " n += 1; window.__made = n;"
             " location.href = n % 3 ? 'https://outside.invalid/' + n"
             "                       : 'mailto:x' + n + '@outside.invalid';"
             " setTimeout(next, 10); })(); };</script></body>");
    // Refused by the host without an opener: once its document is requested, the host has
    // decided on every navigation of the flood that reached it.
    const std::string last = "http://127.0.0.2:8123/flooded";
    const auto& budget = shell::OpenerBudget::process_wide();
    fixtures::run_again_when_too_slow([&](fixtures::Attempt& attempt) {
        // A full budget, and no opener of an earlier attempt left to record its start late.
        ASSERT_TRUE(gtk_driver::wait_until([&] {
            return budget->left() == shell::OpenerBudget::burst && openers_running() == 0;
        }));
        std::filesystem::remove(opener_record());
        run(app, [&] {
            ASSERT_TRUE(wait_for_page(app.origin() + "/"));
            const auto threads_before = fixtures::thread_count();
            ASSERT_TRUE(threads_before.has_value());
            // The most starts the budget allows from `began` until now.
            const auto began = std::chrono::steady_clock::now();
            const auto allowed = [&] {
                return static_cast<std::size_t>(shell::OpenerBudget::burst +
                                                (std::chrono::steady_clock::now() - began) / 1s +
                                                1);
            };
            // The fewest starts the budget held during the flood.
            std::atomic<bool> flooding = true;
            std::atomic<int> fewest = shell::OpenerBudget::burst;
            std::thread watch([&] {
                while (flooding) {
                    fewest = std::min(fewest.load(), budget->left());
                    std::this_thread::sleep_for(2ms);
                }
            });
            const std::size_t pages = m_watch->visited().size();
            eval("(flood(), 0)");
            const bool flooded = wait_for("window.__flooded === true");
            // Asked through the loop, after the openers the flood's navigations had it start.
            const std::string shown = url();
            // Set again until its document is requested: a refusal of the flood's that came late
            // stops a load that has not reached the backend yet.
            const bool decided =
                flooded && gtk_driver::wait_until([&] {
                    const auto loads = m_watch->requested();
                    if (std::find(loads.begin(), loads.end(), last) != loads.end()) {
                        return true;
                    }
                    eval("(location.href = '" + last + "', 0)");
                    std::this_thread::sleep_for(1s);
                    return false;
                });
            flooding = false;
            watch.join();
            // The watcher opens the app again when the start page still shows 15 s after it
            // opened it, as a loaded machine can make it: the page was replaced during the flood.
            if (m_watch->visited().size() > pages) {
                attempt.too_slow("the page was replaced during the flood: " +
                                 ::testing::PrintToString(m_watch->visited()));
                return;
            }
            ASSERT_TRUE(flooded) << "the page made " << eval("window.__made")
                                 << " of 40 navigations; the window shows " << shown
                                 << "; the host log says "
                                 << ::testing::PrintToString(log_messages());
            ASSERT_TRUE(decided) << "the address after the flood was never requested; requests: "
                                 << ::testing::PrintToString(m_watch->requested());
            EXPECT_EQ(shown, app.origin() + "/");
            EXPECT_LE(openers_running(), allowed());
            // WebKit and GLib start and end threads of their own; a thread for each opener is
            // more.
            EXPECT_LE(*fixtures::thread_count(), *threads_before + 4);

            // Every navigation of the flood that reached the host has been decided on.
            if (fewest > 0) {
                attempt.too_slow(
                    "WebKit dropped so many of the flood's navigations that fewer "
                    "than the budget's burst reached the host");
                return;
            }
            auto flood =
                shell::testing::wait_for_opener_starts(opener_record(), shell::OpenerBudget::burst);
            ASSERT_TRUE(flood.has_value()) << "the budget was used up, but few openers started";
            EXPECT_LE(flood->size(), allowed());

            // The budget regains a start a second after the last one it gave.
            ASSERT_TRUE(gtk_driver::wait_until([&] { return budget->left() > 0; }));
            eval("(document.getElementById('after').click(), 0)");
            const std::vector<std::string> link{"https://outside.invalid/after"};
            std::optional<std::vector<std::vector<std::string>>> starts;
            const bool opened = gtk_driver::wait_until([&] {
                starts = shell::testing::wait_for_opener_starts(opener_record(), 1);
                return starts && std::find(starts->begin(), starts->end(), link) != starts->end();
            });
            ASSERT_TRUE(opened) << "the link after the flood never reached the opener";
            EXPECT_EQ(std::count(starts->begin(), starts->end(), link), 1);
            EXPECT_LE(starts->size(), allowed());
        });
    });
}

// A redirect loop on the app is logged as the redirect failure it is.
TEST_F(HostOnGtk, ARedirectLoopIsLoggedAsARedirectFailure) {
    AppServer app(true);
    app.redirect("/loop", "/loop");
    run(app, [&] {
        ASSERT_TRUE(wait_for_page(app.origin() + "/"));
        const std::size_t logged = log_messages().size();
        eval("(location.href = '/loop', 0)");
        EXPECT_TRUE(wait_for_log("nav failed status=15 RedirectFailed toward=app", logged));
    });
}

// The configured 1280 x 820 with the menu bar above it does not fit this display's 1280 x 800: the
// window takes the whole height, the web view what the menu bar leaves, and that size is saved
// and comes back start after start.
TEST_F(HostOnGtk, TheWindowFitsTheScreenAndKeepsItsSizeFromStartToStart) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr);
    const std::filesystem::path state =
        std::filesystem::path(config) / "io.kelvo.app" / ".window-state.json";
    std::filesystem::remove(state);
    AppServer app(true);
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        int bar_height = 0;
        run(app, [&] {
            ASSERT_TRUE(wait_for_page(app.origin() + "/"));
            struct Layout {
                int view_y = 0, view_width = 0, view_height = 0, bar_y = 0, bar_height = 0;
            };
            auto layout = [&] {
                return gtk_driver::on_main<Layout>(*m_app, [&] {
                    GtkAllocation view;
                    GtkAllocation bar;
                    gtk_widget_get_allocation(GTK_WIDGET(m_backend->web_view("main")), &view);
                    gtk_widget_get_allocation(GTK_WIDGET(m_backend->menu_bar("main")), &bar);
                    return Layout{view.y, view.width, view.height, bar.y, bar.height};
                });
            };
            const bool sized = gtk_driver::wait_until([&] {
                const Layout l = layout();
                return l.bar_height > 0 && l.view_height + l.bar_height == 800 &&
                       l.view_width == 1280;
            });
            const Layout l = layout();
            EXPECT_TRUE(sized) << "the web view is " << l.view_width << "x" << l.view_height
                               << " under a menu bar of " << l.bar_height;
            EXPECT_EQ(l.view_y, l.bar_y + l.bar_height);
            bar_height = l.bar_height;
            auto inner = m_app->get_window("main")->inner_size();
            ASSERT_TRUE(inner.ok());
            EXPECT_EQ(inner->height, static_cast<std::uint32_t>(800 - bar_height));
        });
        std::ifstream in(state);
        const auto saved = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(saved.is_object() && saved.contains("main")) << state;
        EXPECT_EQ(saved["main"]["height"], 800 - bar_height);
        EXPECT_EQ(saved["main"]["width"], 1280);
    }
}

// The web process behind the window ends, as the kernel's out-of-memory killer would end it, or
// stops answering: the host logs it, and the page the window showed comes back in a new one, up
// to three times within the rule's window; after that the page stays as the engine shows it. A
// process the test did not hang that a loaded machine kept silent for the run's limit (10 s) is
// taken as hung too, and its reload counts against the three: such an attempt runs again.
TEST_F(HostOnGtk, AWebProcessThatEndsOrHangsIsReplaced) {
    reload_limits.unresponsive = std::chrono::seconds(10);
    const std::string hung = "web view process failed kind=web-process-unresponsive action=reload";
    const auto crashed = [](const std::string& action) {
        return "web view process failed kind=web-process-crashed action=" + action;
    };
    fixtures::run_again_when_too_slow([&](fixtures::Attempt& attempt) {
        AppServer app(true);
        // The log's messages before the test hung the page.
        std::optional<std::size_t> before_hang;
        run(app, [&] {
            ASSERT_TRUE(wait_for_page(app.origin() + "/"));
            eval("(window.__old = 1, 0)");
            gtk_driver::signal_web_processes(SIGKILL);
            ASSERT_TRUE(wait_for_log(crashed("reload")));
            // The page comes back in a new process, with the shell's IPC object and the bridge.
            ASSERT_TRUE(
                wait_for("document.readyState === 'complete' && window.__old === undefined && "
                         "typeof window.__KELVO_SHELL__ === 'object'"));
            EXPECT_EQ(url(), app.origin() + "/");
            EXPECT_THAT(shell_info_through_bridge(), ::testing::HasSubstr("\"hostOs\":\"linux\""));

            // A page that never gives the web process back.
            before_hang = log_messages().size();
            eval("(window.__old = 2, setTimeout(function () { for (;;) {} }, 0), 0)");
            // A key the user presses meanwhile, which the engine waits on.
            gtk_driver::press_key(*m_app, *m_backend, "main");
            ASSERT_TRUE(wait_for_log(hung, *before_hang));
            // The page comes back in a new process, with the shell's IPC object and the bridge.
            ASSERT_TRUE(
                wait_for("document.readyState === 'complete' && window.__old === undefined && "
                         "typeof window.__KELVO_SHELL__ === 'object'"));
            EXPECT_EQ(url(), app.origin() + "/");
            EXPECT_THAT(shell_info_through_bridge(), ::testing::HasSubstr("\"hostOs\":\"linux\""));

            // Two reloads so far; the third crash is the last one reloaded.
            const auto crashes = [&](const std::string& action) {
                const auto messages = log_messages();
                return std::count(messages.begin(), messages.end(), crashed(action));
            };
            eval("(window.__old = 3, 0)");
            gtk_driver::signal_web_processes(SIGKILL);
            ASSERT_TRUE(gtk_driver::wait_until([&] { return crashes("reload") == 2; }));
            ASSERT_TRUE(
                wait_for("document.readyState === 'complete' && window.__old === undefined && "
                         "typeof window.__KELVO_SHELL__ === 'object'"));
            gtk_driver::signal_web_processes(SIGKILL);
            ASSERT_TRUE(gtk_driver::wait_until([&] { return crashes("reloads-stopped") == 1; }));
            EXPECT_EQ(crashes("reload"), 2);
        });
        // The test hung the page once, after `before_hang` messages.
        const auto messages = log_messages();
        std::vector<std::string> taken_as_hung;
        bool before_the_test_hung_it = false;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (messages[i].starts_with("web view process failed kind=web-process-unresponsive")) {
                taken_as_hung.push_back(messages[i]);
                before_the_test_hung_it |= !before_hang || i < *before_hang;
            }
        }
        if (before_the_test_hung_it || taken_as_hung.size() > 1) {
            attempt.too_slow("a process the test had not hung was taken as hung: " +
                             ::testing::PrintToString(taken_as_hung));
        }
    });
}

// The engine's own status pages, shown by the host as the engine's state changes while the user
// is on the scanner.
struct EngineStatusCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> knobs;
    // Picked once the engine is ready (its page shows), and then the engine is ended outright.
    bool crash_on_its_page;
    const char* page;
    // The page needs the item picked, and shown, before the engine's start deadline.
    bool picked_while_starting = false;
};

class EngineStatusPages : public HostOnGtk,
                          public ::testing::WithParamInterface<EngineStatusCase> {};

TEST_P(EngineStatusPages, ShowInTheirPolicy) {
    const EngineStatusCase& c = GetParam();
    for (const auto& [name, value] : c.knobs) {
        set(name, value);
    }
    fixtures::run_again_when_too_slow([&](fixtures::Attempt& attempt) {
        AppServer app(true);
        run(app, [&] {
            ASSERT_TRUE(wait_for_page(app.origin() + "/"));
            if (c.crash_on_its_page) {
                ASSERT_TRUE(wait_for_engine_ready(attempt));
            }
            const std::size_t pages = m_watch->visited().size();
            activate("الماسح");
            // The watchdog logs the end of the start before the host's state changes: without
            // that line now, the item was picked while the engine was starting.
            if (c.picked_while_starting && engine_start_failed_at_its_deadline()) {
                attempt.too_slow("the engine's start deadline passed before the item was picked");
                return;
            }
            if (c.crash_on_its_page) {
                ASSERT_TRUE(wait_for("!location.href.startsWith('" + app.origin() +
                                     "') && location.protocol === 'http:' && "
                                     "document.readyState === 'complete'"));
                crash_the_engine();
            }
            const bool shown = wait_for_page(local(c.page));
            // The starting page came, and gave way at the deadline before the test saw it.
            const auto visited = m_watch->visited();
            if (!shown && c.picked_while_starting && engine_start_failed_at_its_deadline() &&
                std::any_of(
                    visited.begin() + static_cast<std::ptrdiff_t>(pages), visited.end(),
                    [&](const std::string& page) { return page.starts_with(local(c.page)); })) {
                attempt.too_slow("the engine's start deadline passed before its page was seen");
                return;
            }
            ASSERT_TRUE(shown);
            expect_local_page_in_its_policy();
            screenshot(std::string("host-") + c.name);
        });
    });
}

void PrintTo(const EngineStatusCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    HostOnGtk, EngineStatusPages,
    ::testing::Values(
        // Picked while the engine starts.
        EngineStatusCase{"scanner-starting",
                         {{"KELVO_STANDIN_HEALTHY_AFTER_MS", "600000"}},
                         false,
                         "scanner-starting.html",
                         true},
        // Picked while it starts; it never becomes healthy, and the page gives way.
        EngineStatusCase{
            "engine-failed", {{"KELVO_STANDIN_NEVER_HEALTHY", "1"}}, false, "engine-failed.html"},
        // Picked once it is ready: its page shows; it crashes, and the page gives way.
        EngineStatusCase{
            "engine-lost", {{"KELVO_STANDIN_HEALTHY_AFTER_MS", "200"}}, true, "engine-lost.html"}),
    [](const ::testing::TestParamInfo<EngineStatusCase>& param) {
        std::string name = param.param.name;
        std::erase(name, '-');
        return name;
    });

[[maybe_unused]] ::testing::Environment* const session =
    ::testing::AddGlobalTestEnvironment(new gtk_session::Session());

}  // namespace
}  // namespace kelvo::host

// GTK, fontconfig and the web engine keep caches for the life of the process.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}
