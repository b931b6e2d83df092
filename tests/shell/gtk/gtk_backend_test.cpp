// The GTK backend in a real window with a real engine, on a virtual display of its own (Xvfb) with
// a session bus of its own. Each test builds an application on the backend, runs it on a thread
// of its own (the main thread of GTK) and drives it as a user and a page would.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libayatana-appindicator/app-indicator.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/local_pages.h"
#include "config/shell_context.h"
#include "deadline_race.h"
#include "host_process.h"
#include "loopback_server.h"
#include "shell/app.h"
#include "shell/gtk/gtk_backend.h"
#include "shell/window_state.h"
#include "system.h"
#include "temp_folder.h"
#include "tests/shell/gtk/gtk_driver.h"
#include "tests/shell/gtk/gtk_session.h"

// For a display whose windows are scaled; Xlib's macros clash with names here.
#include <gdk/gdkx.h>
#undef None
#undef Status
#undef Bool
#undef True
#undef False

namespace kelvo::shell::gtk {
namespace {

using gtk_driver::find_item;
using gtk_driver::kDeadline;
using gtk_session::read_line;
using gtk_session::Session;

using namespace std::chrono_literals;

// --- Pages of a loopback server --------------------------------------------------------------

std::string http_page(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A page that reports what a frame on another origin could do.
std::string frame_page() {
    return http_page(R"(<!doctype html><title>frame</title><script>
var seen = {bridge: typeof window.__test_bridge, ipc: typeof window.__KELVO_IPC__};
window.webkit.messageHandlers.kelvoIpc.postMessage({command: "shell_info", args: {}})
  .then(function (r) { seen.reply = r; parent.postMessage(seen, "*"); },
        function (e) { seen.error = String(e); parent.postMessage(seen, "*"); });
</script>)");
}

std::string top_page(std::uint16_t frame_port) {
    return http_page(R"(<!doctype html><title>top</title><body>top page
<script>window.addEventListener("message", function (e) { window.__frame = e.data; });</script>
<iframe src="http://127.0.0.1:)" +
                     std::to_string(frame_port) + R"(/frame"></iframe></body>)");
}

// --- The running application -------------------------------------------------------------------

struct Report {
    bool success = false;
    std::int32_t status = 0;
};

template <typename T>
class Queue {
public:
    void push(T value) {
        {
            std::lock_guard lock(m_mutex);
            m_pushed.push_back(value);
            m_items.push_back(std::move(value));
        }
        m_changed.notify_all();
    }
    // Every item pushed so far, taken or not.
    std::vector<T> pushed() {
        std::lock_guard lock(m_mutex);
        return m_pushed;
    }
    std::optional<T> next(std::chrono::seconds deadline = kDeadline) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, deadline, [this] { return !m_items.empty(); })) {
            return std::nullopt;
        }
        T value = std::move(m_items.front());
        m_items.pop_front();
        return value;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<T> m_items;
    std::vector<T> m_pushed;
};

// The product's window "main" with a navigation hook that lets only loopback and local pages
// through, a new-window hook that refuses, a bridge-like script for the top frame, a recorder of
// content-security violations, a command handler, a menu bar and a tray.
class Running {
public:
    explicit Running(std::uint16_t allowed_port = 0) : m_allowed_port(allowed_port) {}
    // With the window-state facility keeping its file in `window_state_folder`.
    explicit Running(std::filesystem::path window_state_folder)
        : m_allowed_port(0), m_window_state_folder(std::move(window_state_folder)) {}

    // Runs the application on this thread (GTK's main thread) and `scenario` on another one once
    // the application is ready; the application ends when the scenario has.
    void run(const std::function<void()>& scenario) {
        GtkOptions options;
        options.catch_termination_signals = false;
        options.reload_limits = reload_limits;
        auto backend = GtkBackend::create(options);
        ASSERT_TRUE(backend.ok()) << backend.error();
        m_backend = *backend;
        AppBuilder builder;
        builder.backend(m_backend);
        if (m_window_state_folder) {
            WindowStateOptions window_state;
            window_state.folder = m_window_state_folder;
            builder.facility(std::make_shared<WindowStateFacility>(window_state));
        }
        builder.on_command([](Invoke& invoke) {
            if (invoke.command() != "shell_info") {
                return false;
            }
            invoke.resolve(nlohmann::json{{"window", invoke.window().label()}});
            return true;
        });
        builder.on_window_event([this](Window&, const WindowEvent& event) {
            if (event.kind() == WindowEvent::Kind::CloseRequested) {
                event.prevent_close();  // the host hides instead
                closes.push(1);
            }
            if (event.kind() == WindowEvent::Kind::WebProcessFailed) {
                failures.push({event.web_process_kind() + " " + event.web_process_action(),
                               std::chrono::steady_clock::now()});
            }
        });
        builder.setup(
            [this](AppHandle& app) -> Result<void> { return setup(app, m_allowed_port); });
        auto built = builder.build(config::build_shell_context(config::local_page_table()));
        ASSERT_TRUE(built.ok()) << built.error();
        App app = std::move(built).value();
        m_app.emplace(app.handle());
        std::thread worker;
        app.run_return([&](AppHandle& handle, const RunEvent& event) {
            if (event.kind() == RunEvent::Kind::Ready) {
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

    AppHandle& app() { return *m_app; }

    // Runs `fn` on the main thread and waits for its result.
    template <typename T>
    T on_main(std::function<T()> fn) {
        return gtk_driver::on_main<T>(*m_app, std::move(fn));
    }

    // The JSON text of what `script` evaluates to in the window's top frame.
    std::string eval(const std::string& script) {
        return gtk_driver::eval(*m_app, *m_backend, "main", script);
    }

    // Waits until the top frame's script `condition` is true.
    bool wait_for(const std::string& condition) {
        return gtk_driver::wait_for(*m_app, *m_backend, "main", condition);
    }

    void navigate(const std::string& url) {
        auto window = m_app->get_window("main");
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(window->navigate(url::Url::parse(url).value()).ok());
    }

    std::string url() { return m_app->get_window("main")->url().value().href(); }

    std::vector<std::string> hook_calls() {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

    // Saves what the screen shows to `path` (PNG).
    void screenshot(const std::filesystem::path& path) { gtk_driver::screenshot(*m_app, path); }

    GtkBackend& backend() { return *m_backend; }

    // The bound on reloads of a page whose web process failed, for the next `run`.
    ReloadRule::Limits reload_limits;

    // What `WebProcessFailed` said ("kind action"), and when.
    struct Failure {
        std::string what;
        std::chrono::steady_clock::time_point at;
    };

    Queue<Report> reports;
    Queue<Failure> failures;
    Queue<std::string> menu_events;
    Queue<std::string> new_windows;
    Queue<int> closes;

private:
    Result<void> setup(AppHandle& app, std::uint16_t allowed_port) {
        config::Capability capability;
        capability.identifier = "test-pages";
        capability.windows = {"main"};
        capability.permissions = {"allow-shell-info"};
        capability.remote_urls = {"http://127.0.0.1:" + std::to_string(allowed_port) + "/*"};
        if (auto added = app.add_capability(capability); !added) {
            return added;
        }
        auto settings = config::find_window(app.context().config, "main");
        auto builder = WindowBuilder::from_config(app, *settings);
        if (!builder) {
            return fail(builder.error());
        }
        auto window =
            builder->initialization_script_for_main_only("window.__test_bridge = location.href;")
                .initialization_script_for_main_only(
                    "window.__violations = [];"
                    "document.addEventListener('securitypolicyviolation', function (e) {"
                    "  window.__violations.push(e.violatedDirective); });")
                .on_navigation([this](const url::Url& url) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_asked.push_back(url.href());
                    }
                    return url.scheme() == "shell" || url.hostname() == "127.0.0.1" ||
                           url.scheme() == "about";
                })
                .on_new_window([this](const url::Url& url, const NewWindowFeatures&) {
                    new_windows.push(url.href());
                    return NewWindowResponse::deny();
                })
                .build();
        if (!window) {
            return fail(window.error());
        }
        auto registered = window->with_native_webview([this](NativeWebview& webview) {
            auto core = webview.core_webview();
            (void)core.value()->add_navigation_completed([this](const NavigationCompletedArgs* a) {
                reports.push(Report{a->is_success().value(), a->web_error_status().value()});
                return Result<void, NativeError>{};
            });
        });
        if (!registered) {
            return registered;
        }
        auto item = MenuItem::create(app, "test-item", "Test item", true);
        auto off = MenuItem::create(app, "off-item", "Off item", false);
        auto submenu = Submenu::create(app, "File", true, {*item, *off});
        auto menu = Menu::create(app, {*submenu});
        if (auto set = app.set_menu(*menu); !set) {
            return fail(set.error());
        }
        (void)app.on_menu_event(
            [this](AppHandle&, const MenuEvent& event) { menu_events.push(event.id); });
        auto tray_item = MenuItem::create(app, "tray-item", "Tray item", true);
        auto tray_menu = Menu::create(app, {*tray_item});
        auto tray = TrayIconBuilder("test-tray").tooltip("Test tray").menu(*tray_menu).build(app);
        if (!tray) {
            return fail(tray.error());
        }
        return {};
    }

    const std::uint16_t m_allowed_port;
    const std::optional<std::filesystem::path> m_window_state_folder;
    std::shared_ptr<GtkBackend> m_backend;
    std::optional<AppHandle> m_app;
    std::mutex m_mutex;
    std::vector<std::string> m_asked;
};

constexpr std::int32_t status_of(WebErrorStatus status) {
    return static_cast<std::int32_t>(status);
}

TEST(GtkBackend, StartsOnTheFirstLocalPageUnderTheCustomScheme) {
    Running running;
    running.run([&] {
        auto first = running.reports.next();
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(first->success);
        EXPECT_EQ(running.app().local_page_origin(), "shell://localhost");
        EXPECT_THAT(running.url(), ::testing::StartsWith("shell://localhost/"));
        EXPECT_THAT(running.hook_calls(), ::testing::Contains(running.url()));
    });
}

TEST(GtkBackend, LocalPagesRenderUnderTheirPolicyWhichIsEnforced) {
    Running running;
    running.run([&] {
        ASSERT_TRUE(running.reports.next().has_value());
        const char* dir = std::getenv("KELVO_SCREENSHOT_DIR");
        for (const char* page :
             {"starting.html", "offline.html", "engine-failed.html", "engine-lost.html",
              "engine-unavailable.html", "scanner-starting.html"}) {
            SCOPED_TRACE(page);
            running.navigate(std::string("shell://localhost/") + page);
            auto report = running.reports.next();
            ASSERT_TRUE(report.has_value());
            EXPECT_TRUE(report->success);
            ASSERT_TRUE(running.wait_for("document.readyState === 'complete'"));
            // Styles applied (the nonce'd style and the style sheet), no violation reported.
            EXPECT_EQ(running.eval("window.__violations.length"), "0");
            EXPECT_EQ(running.eval("document.styleSheets.length > 0"), "true");
            if (dir) {
                std::this_thread::sleep_for(500ms);  // the next frame is painted
                std::filesystem::create_directories(dir);
                running.screenshot(
                    std::filesystem::path(dir) /
                    (std::string(page).substr(0, std::string(page).find('.')) + ".png"));
            }
        }
        // An inline script without the nonce is refused, and the refusal reported.
        EXPECT_EQ(
            running.eval("(function () { var s = document.createElement('script');"
                         " s.textContent = 'window.__inline = 1;';"
                         " document.body.appendChild(s); return typeof window.__inline; })()"),
            "\"undefined\"");
        EXPECT_TRUE(running.wait_for("window.__violations.length > 0"));
    });
}

TEST(GtkBackend, ScriptsAndIpcReachTheTopFrameOnly) {
    fixtures::LoopbackServer frame({frame_page()});
    fixtures::LoopbackServer top({top_page(frame.port())});
    Running running(top.port());
    running.run([&] {
        ASSERT_TRUE(running.reports.next().has_value());
        const std::string page = "http://127.0.0.1:" + std::to_string(top.port()) + "/";
        running.navigate(page);
        auto report = running.reports.next();
        ASSERT_TRUE(report.has_value());
        EXPECT_TRUE(report->success);
        EXPECT_EQ(running.url(), page);

        // The top frame has the bridge-like script and an IPC object that the shell answers.
        EXPECT_EQ(running.eval("window.__test_bridge"), "\"" + page + "\"");
        EXPECT_EQ(running.eval("typeof window.__KELVO_IPC__.invoke"), "\"function\"");
        ASSERT_EQ(running.eval("(window.__KELVO_IPC__.invoke('shell_info', {}).then("
                               "function (r) { window.__reply = r; }), 0)"),
                  "0");
        ASSERT_TRUE(running.wait_for("window.__reply"));
        EXPECT_EQ(running.eval("window.__reply"), R"({"window":"main"})");

        // The frame has neither, and its call straight to the engine's handler is refused.
        ASSERT_TRUE(running.wait_for("window.__frame"));
        EXPECT_EQ(running.eval("window.__frame.bridge"), "\"undefined\"");
        EXPECT_EQ(running.eval("window.__frame.ipc"), "\"undefined\"");
        EXPECT_EQ(running.eval("window.__frame.reply.ok"), "false");
        EXPECT_EQ(running.eval("window.__frame.reply.value"),
                  nlohmann::json(command_not_allowed_error("shell_info")).dump());
        // The frame's own load did not go to the navigation hook.
        EXPECT_THAT(running.hook_calls(), ::testing::Not(::testing::Contains(
                                              ::testing::HasSubstr(std::to_string(frame.port())))));
    });
}

TEST(GtkBackend, TheNavigationHookKeepsTheWindowWhereItIs) {
    fixtures::LoopbackServer top(
        {http_page("<!doctype html><title>t</title><a id=out "
                   "href='https://outside.invalid/x'>out</a>"
                   "<a id=blank target=_blank "
                   "href='https://outside.invalid/new'>new</a>")});
    Running running(top.port());
    running.run([&] {
        ASSERT_TRUE(running.reports.next().has_value());
        const std::string page = "http://127.0.0.1:" + std::to_string(top.port()) + "/";
        running.navigate(page);
        ASSERT_TRUE(running.reports.next().has_value());

        // A link to an outside host reaches the hook, which refuses it: the window stays.
        running.eval("(document.getElementById('out').click(), 0)");
        auto refused = running.reports.next();
        ASSERT_TRUE(refused.has_value());
        EXPECT_FALSE(refused->success);
        EXPECT_EQ(refused->status, status_of(WebErrorStatus::OperationCanceled));
        EXPECT_THAT(running.hook_calls(), ::testing::Contains("https://outside.invalid/x"));
        EXPECT_EQ(running.url(), page);
        EXPECT_EQ(running.eval("document.title"), "\"t\"");

        // A link for a new window, and window.open, ask the new-window hook; nothing opens.
        running.eval("(document.getElementById('blank').click(), 0)");
        EXPECT_EQ(running.new_windows.next(), "https://outside.invalid/new");
        running.eval("(window.open('https://outside.invalid/open'), 0)");
        EXPECT_EQ(running.new_windows.next(), "https://outside.invalid/open");
        EXPECT_EQ(running.url(), page);
    });
}

// A page whose web process fails while the bound on reloads is full is left as it is only until
// the bound allows a reload again: then it loads again in a new process, whether its process had
// ended or stopped answering (a process that does not answer is looked at all along).
TEST(GtkBackend, APageWhoseReloadWasRefusedLoadsAgainOnceTheBoundAllows) {
    struct Case {
        const char* name;
        int signal;
        std::string kind;
        ReloadRule::Limits limits;
    };
    // One reload in the window, long enough for the reload's page and the second failure on a
    // loaded machine. A process without an answer is ended once that has gone on for the limit:
    // where the case does not stop the process, never while it runs; where it does, soon, yet
    // not so soon that a page kept busy by a loaded machine is taken as stopped (WebKit asks for
    // 3 s before it says the process does not answer).
    const Case cases[] = {{"ended",
                           SIGKILL,
                           "web-process-crashed",
                           {.unresponsive = 10min, .window = 30s, .reloads = 1}},
                          {"stopped",
                           SIGSTOP,
                           "web-process-unresponsive",
                           {.unresponsive = 3s, .window = 40s, .reloads = 1}}};
    // The page in a new process: the mark a script left is gone.
    const std::string fresh = "document.readyState === 'complete' && window.__mark === undefined";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::run_again_when_too_slow([&](fixtures::Attempt& attempt) {
            std::vector<pid_t> stopped;
            // When the test stopped the web process, if it did.
            std::optional<std::chrono::steady_clock::time_point> stopped_at;
            Running running;
            running.reload_limits = c.limits;
            running.run([&] {
                ASSERT_TRUE(running.reports.next().has_value());
                const std::string page = running.url();
                ASSERT_EQ(running.eval("(window.__mark = 1)"), "1");
                // Before the engine can see the process end, and so before the reload it starts.
                const auto killed_at = std::chrono::steady_clock::now();
                gtk_driver::signal_web_processes(SIGKILL);
                const auto first = running.failures.next();
                ASSERT_TRUE(first.has_value());
                ASSERT_EQ(first->what, "web-process-crashed reload");
                ASSERT_TRUE(running.wait_for(fresh));
                ASSERT_EQ(running.eval("(window.__mark = 2)"), "2");

                if (c.signal == SIGSTOP) {
                    stopped_at = std::chrono::steady_clock::now();
                }
                const auto signalled = gtk_driver::signal_web_processes(c.signal);
                if (c.signal == SIGSTOP) {
                    stopped = signalled;
                    gtk_driver::press_key(running.app(), running.backend(), "main");
                }
                const auto refused = running.failures.next();
                ASSERT_TRUE(refused.has_value());
                if (refused->what == c.kind + " reload") {
                    attempt.too_slow(
                        "the first reload had left the bound's window by the second "
                        "failure");
                    return;
                }
                EXPECT_EQ(refused->what, c.kind + " reloads-stopped");
                // Not before the first reload leaves the window, which began after the kill.
                const auto again = running.failures.next();
                ASSERT_TRUE(again.has_value());
                EXPECT_EQ(again->what, c.kind + " reload");
                EXPECT_GE(again->at - killed_at, c.limits.window);
                EXPECT_TRUE(running.wait_for(fresh));
                EXPECT_EQ(running.url(), page);
            });
            for (const pid_t pid : stopped) {
                ::kill(pid, SIGCONT);  // one left stopped by a failed attempt ends with the test
            }
            // A process the test had not stopped taken as one without an answer: the machine
            // kept the page from answering for the limit, and its reload took the bound's one,
            // so the failures after it came in another order.
            for (const auto& failure : running.failures.pushed()) {
                if (failure.what.starts_with("web-process-unresponsive") &&
                    (!stopped_at || failure.at < *stopped_at)) {
                    attempt.too_slow("a process the test had not stopped was reported as " +
                                     failure.what);
                }
            }
        });
    }
}

// A page refused a reload that the user has left since (another document shown in a new process:
// the offline page) stays left: once the bound allows a reload again, nothing takes the user back.
TEST(GtkBackend, APageRefusedAReloadIsNotBroughtBackOnceAnotherPageIsShown) {
    // One reload in 30 s: room for a loaded machine to show the offline page before the bound
    // allows a reload again.
    const ReloadRule::Limits limits{.unresponsive = 10s, .window = 30s, .reloads = 1};
    const std::string offline = "shell://localhost/offline.html";
    fixtures::run_again_when_too_slow([&](fixtures::Attempt& attempt) {
        Running running;
        running.reload_limits = limits;
        running.run([&] {
            ASSERT_TRUE(running.reports.next().has_value());
            ASSERT_NE(running.url(), offline);
            ASSERT_EQ(running.eval("(window.__mark = 1)"), "1");
            const auto killed = std::chrono::steady_clock::now();
            gtk_driver::signal_web_processes(SIGKILL);
            const auto first = running.failures.next();
            ASSERT_TRUE(first.has_value());
            ASSERT_EQ(first->what, "web-process-crashed reload");
            ASSERT_TRUE(running.wait_for(
                "document.readyState === 'complete' && window.__mark === undefined"));

            gtk_driver::signal_web_processes(SIGKILL);
            const auto refused = running.failures.next();
            ASSERT_TRUE(refused.has_value());
            if (refused->what == "web-process-crashed reload") {
                attempt.too_slow(
                    "the first reload had left the bound's window by the second crash");
                return;
            }
            ASSERT_EQ(refused->what, "web-process-crashed reloads-stopped");

            // The user goes to the offline page before the bound allows a reload again.
            running.navigate(offline);
            const bool shown = running.wait_for("location.href === '" + offline + "'");
            if (std::chrono::steady_clock::now() >= killed + limits.window) {
                // The reload the bound then allows may have taken the place of the navigation.
                attempt.too_slow(
                    "the offline page was not shown before a reload was allowed again");
                return;
            }
            ASSERT_TRUE(shown);
            // Well past that moment, no reload has come, and the offline page is still shown.
            const auto end = first->at + limits.window + 5s;
            for (auto now = std::chrono::steady_clock::now(); now < end;
                 now = std::chrono::steady_clock::now()) {
                const auto failure =
                    running.failures.next(std::chrono::ceil<std::chrono::seconds>(end - now));
                if (!failure) {
                    break;
                }
                EXPECT_NE(failure->what, "web-process-crashed reload")
                    << "the page left for the offline page was loaded again";
            }
            EXPECT_EQ(running.url(), offline);
            EXPECT_EQ(running.eval("location.href"), "\"" + offline + "\"");
        });
    });
}

TEST(GtkBackend, ARefusedLoopbackPortIsReportedAsCannotConnect) {
    const std::uint16_t port = fixtures::unused_loopback_port();
    Running running(port);
    running.run([&] {
        ASSERT_TRUE(running.reports.next().has_value());
        running.navigate("http://127.0.0.1:" + std::to_string(port) + "/");
        auto report = running.reports.next();
        ASSERT_TRUE(report.has_value());
        EXPECT_FALSE(report->success);
        EXPECT_EQ(report->status, status_of(WebErrorStatus::CannotConnect));
    });
}

TEST(GtkBackend, CloseAndMenusReachTheCore) {
    Running running;
    running.run([&] {
        ASSERT_TRUE(running.reports.next().has_value());

        // The title-bar close asks the core, whose handler keeps the window.
        running.on_main<int>([&] {
            gtk_window_close(running.backend().gtk_window("main"));
            return 0;
        });
        EXPECT_TRUE(running.closes.next().has_value());
        EXPECT_TRUE(running.app().get_window("main").has_value());

        // The menu bar: an enabled item reaches the menu handlers, a disabled one does not, even
        // when activated directly.
        running.on_main<int>([&] {
            GtkWidget* bar = GTK_WIDGET(running.backend().menu_bar("main"));
            gtk_menu_item_activate(find_item(bar, "Off item"));
            gtk_menu_item_activate(find_item(bar, "Test item"));
            return 0;
        });
        EXPECT_EQ(running.menu_events.next(), "test-item");

        // The tray registered with the session's watcher, and its menu reaches the core.
        EXPECT_THAT(read_line(Session::watcher_output()), ::testing::HasSubstr("/"));
        running.on_main<int>([&] {
            AppIndicator* indicator = running.backend().indicator("test-tray");
            gtk_menu_item_activate(
                find_item(GTK_WIDGET(app_indicator_get_menu(indicator)), "Tray item"));
            return 0;
        });
        EXPECT_EQ(running.menu_events.next(), "tray-item");
        EXPECT_EQ(running.menu_events.next(1s), std::nullopt);
    });
}

// A window state saved on another screen: far off this 1280 x 800 one (at 100000, which X11 would
// wrap to -31072, or at the wrapped place itself), or bigger than it (32768 square, for which the
// X server would take gigabytes). The window comes back on the screen and no bigger than it, and
// the state saved at the end is the window's own.
TEST(GtkBackend, AWindowSavedOffTheScreenOrBiggerThanItComesBackOnIt) {
    struct Case {
        const char* name;
        WindowStateRecord saved;
    };
    const Case cases[] = {
        {"far off the screen", {1000, 640, 100000, 100000, 100000, 100000}},
        {"where X11 wraps 100000 to", {1000, 640, -31072, 40, -31072, 40}},
        {"bigger than the screen", {32768, 32768, 0, 0, 0, 0}},
        {"far off and bigger", {5000, 4000, 100000, 0, 100000, 0}},
    };
    struct Seen {
        GdkRectangle frame{};
        PhysicalSize inner;
        PhysicalPosition position;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempFolder folder;
        const auto file = folder.path() / ".window-state.json";
        ASSERT_TRUE(write_window_states(file, {{"main", c.saved}}).ok());
        Running running(folder.path());
        Seen seen;
        running.run([&] {
            ASSERT_TRUE(running.reports.next().has_value());
            // The X server's own view of the window, frame included, once it is on the screen.
            auto frame = [&] {
                return running.on_main<GdkRectangle>([&] {
                    GdkRectangle rect{};
                    gdk_window_get_frame_extents(
                        gtk_widget_get_window(GTK_WIDGET(running.backend().gtk_window("main"))),
                        &rect);
                    return rect;
                });
            };
            const bool on_screen = gtk_driver::wait_until([&] {
                const GdkRectangle r = frame();
                return r.x >= 0 && r.y >= 0 && r.x + r.width <= 1280 && r.y + r.height <= 800;
            });
            seen.frame = frame();
            EXPECT_TRUE(on_screen) << seen.frame.x << "," << seen.frame.y << " " << seen.frame.width
                                   << "x" << seen.frame.height;
            Window main = running.app().get_window("main").value();
            seen.inner = main.inner_size().value();
            seen.position = main.outer_position().value();
        });
        const WindowStateRecord saved = read_window_states(file).at("main");
        EXPECT_EQ((PhysicalPosition{saved.x, saved.y}), seen.position);
        EXPECT_EQ((PhysicalPosition{saved.x, saved.y}),
                  (PhysicalPosition{seen.frame.x, seen.frame.y}));
        EXPECT_EQ((PhysicalSize{saved.width, saved.height}), seen.inner);
        EXPECT_LE(saved.width, 1280u);
        EXPECT_LT(saved.height, 800u);
    }
}

// A position given to the window itself, far beyond what X11 carries (16 bits): the window goes
// as far as X11 takes it on the side asked, never wrapped to the other side; also on a display
// whose windows are scaled by 2, where GDK multiplies the position by the scale on its way.
TEST(GtkBackend, APositionBeyondX11sRangeGoesToItsEdgeNotAround) {
    Running running;
    running.run([&] {
        ASSERT_TRUE(running.reports.next().has_value());
        Window main = running.app().get_window("main").value();
        const auto set_scale = [&](int scale) {
            running.on_main<int>([scale] {
                gdk_x11_display_set_window_scale(gdk_display_get_default(), scale);
                return 0;
            });
        };
        // The display is the whole test program's: back to 1 however the case ends.
        const std::shared_ptr<void> unscale(nullptr, [&](void*) { set_scale(1); });
        for (const int scale : {1, 2}) {
            SCOPED_TRACE("scale " + std::to_string(scale));
            set_scale(scale);
            ASSERT_TRUE(
                gtk_driver::wait_until([&] { return main.scale_factor().value() == scale; }));
            for (const std::int32_t asked : {40000, 100000, -40000, -100000}) {
                SCOPED_TRACE("asked " + std::to_string(asked));
                ASSERT_TRUE(main.set_outer_position({asked, asked}).ok());
                // The X server's view of the window, in its own units times the scale.
                const auto seen = [&] {
                    const GdkRectangle frame = running.on_main<GdkRectangle>([&] {
                        GdkRectangle rect{};
                        gdk_window_get_frame_extents(
                            gtk_widget_get_window(GTK_WIDGET(running.backend().gtk_window("main"))),
                            &rect);
                        return rect;
                    });
                    return PhysicalPosition{frame.x * scale, frame.y * scale};
                };
                const auto at_edge = [&](std::int32_t x) {
                    return asked > 0 ? x > G_MAXSHORT - scale : x < G_MINSHORT + scale;
                };
                ASSERT_TRUE(gtk_driver::wait_until([&] {
                    const PhysicalPosition at = seen();
                    return at_edge(at.x) && at_edge(at.y);
                })) << seen().x
                    << "," << seen().y;
                EXPECT_EQ(main.outer_position().value(), seen());
            }
        }
    });
}

// The real host program on this backend: it starts on the virtual display, launches the engine
// and ends cleanly when asked to.
TEST(KelvoOnGtk, StartsOnTheDisplayAndEndsWhenAsked) {
    fixtures::HostRun run({}, std::filesystem::path(KELVO_PROGRAM));
    run.start();
    ASSERT_TRUE(run.wait_for_log_line("sidecar spawned pid=").has_value()) << run.host_log_text();
    // Still running on the display a while later: the GTK backend holds its loop.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(run.wait_exit(std::chrono::milliseconds(0)).has_value()) << run.host_log_text();
    fixtures::send_signal(run.pid(), fixtures::Signal::Terminate);
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << "kelvo did not end";
    EXPECT_EQ(status->code, 0) << run.host_log_text();
}

// On a desktop without a tray host the indicator falls back to a status icon of its own; the
// tray's changes (the status poller's first one comes a second after the engine is ready) must
// not end the host there.
TEST(KelvoOnGtk, LivesThroughTrayChangesWithoutATrayHost) {
    const gtk_session::Bus bus = gtk_session::start_session_bus();
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon does not start";

    fixtures::run_again_when_too_slow([&](fixtures::Attempt& attempt) {
        fixtures::HostRun run({}, std::filesystem::path(KELVO_PROGRAM));
        run.set_variable("DBUS_SESSION_BUS_ADDRESS", bus.address);
        // The engine is healthy at once: only a machine too slow to run it or the watchdog lets
        // the start deadline pass first.
        fixtures::EngineStartWatch start(0ms);
        run.start();
        start.wait_for_listening(run);
        ASSERT_TRUE(run.wait_for_log_line("engine ").has_value()) << run.host_log_text();
        if (auto why = start.too_slow(run)) {
            attempt.too_slow(*why);
            return;
        }
        ASSERT_TRUE(run.wait_for_log_line("engine Ready", 0ms).has_value()) << run.host_log_text();
        // Two polls of the engine's state: the tray has been changed after the first.
        ASSERT_TRUE(run.wait_for_engine_event("request GET /control/state"));
        std::this_thread::sleep_for(2500ms);
        EXPECT_FALSE(run.wait_exit(std::chrono::milliseconds(0)).has_value())
            << "kelvo ended on its own";
        fixtures::send_signal(run.pid(), fixtures::Signal::Terminate);
        auto status = run.wait_exit();
        ASSERT_TRUE(status.has_value()) << "kelvo did not end";
        EXPECT_EQ(status->code, 0) << run.host_log_text();
    });
    kill(bus.pid, SIGTERM);
    waitpid(bus.pid, nullptr, 0);
}

TEST(GtkBackendErrors, LoadFailuresMapToWebErrorStatuses) {
    struct Case {
        GQuark domain;
        int code;
        WebErrorStatus status;
    };
    const Case cases[] = {
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, WebErrorStatus::CannotConnect},
        {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, WebErrorStatus::Timeout},
        {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, WebErrorStatus::ServerUnreachable},
        {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, WebErrorStatus::Disconnected},
        {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, WebErrorStatus::ConnectionReset},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, WebErrorStatus::HostNameNotResolved},
        {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, WebErrorStatus::HostNameNotResolved},
        {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, WebErrorStatus::OperationCanceled},
        {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE,
         WebErrorStatus::OperationCanceled},
        {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, WebErrorStatus::CertificateIsInvalid},
        {G_FILE_ERROR, G_FILE_ERROR_NOENT, WebErrorStatus::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(web_error_status(c.domain, c.code), c.status);
    }
    // The engine's redirect limit comes without a domain; other such failures stay unknown.
    EXPECT_EQ(web_error_status(0, 0, "Load cannot follow more than 20 redirections"),
              WebErrorStatus::RedirectFailed);
    EXPECT_EQ(web_error_status(0, 0, "Something else"), WebErrorStatus::Unknown);
    EXPECT_EQ(tls_error_status(G_TLS_CERTIFICATE_BAD_IDENTITY),
              WebErrorStatus::CertificateCommonNameIsIncorrect);
    EXPECT_EQ(tls_error_status(G_TLS_CERTIFICATE_EXPIRED), WebErrorStatus::CertificateExpired);
    EXPECT_EQ(tls_error_status(G_TLS_CERTIFICATE_REVOKED), WebErrorStatus::CertificateRevoked);
    EXPECT_EQ(tls_error_status(G_TLS_CERTIFICATE_UNKNOWN_CA), WebErrorStatus::CertificateIsInvalid);
}

TEST(GtkBackendErrors, WithoutADisplayTheBackendSaysWhatToDo) {
    const std::string message = no_display_message();
    EXPECT_THAT(message, ::testing::HasSubstr("kelvo-headless"));
    EXPECT_THAT(message, ::testing::HasSubstr("xvfb-run"));
}

}  // namespace
}  // namespace kelvo::shell::gtk

// GTK, fontconfig and the engine keep caches for the life of the process.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new kelvo::gtk_session::Session());
    return RUN_ALL_TESTS();
}
