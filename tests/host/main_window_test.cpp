// Window "main" as setup builds it, on the headless backend: which configured window it takes,
// what its pages see (title, user agent, bridge script), its navigation hooks at work through the
// web view, and its page-load failure hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "config/local_pages.h"
#include "host/main_window.h"
#include "policy/bridge.h"
#include "settled_host_log.h"
#include "shell/opener.h"
#include "system.h"
#include "tests/shell/harness.h"
#include "tests/shell/opener_record.h"

namespace kelvo::host {
namespace {

using shell::headless::PageRequest;
using shell::headless::PageResponse;
using shell::test_support::CompletedReports;
using shell::test_support::RunningApp;
using test_support::clear_host_log;
using test_support::host_log_messages;
using ::testing::Contains;
using ::testing::ElementsAre;

// The app origin, handed to the run state, the bridge capability and build_main_window alike;
// navigations under it are the ones the load flags count as app loads.
constexpr const char* kApp = "https://kelvo.io";
// The engine origin; tests that pass std::nullopt instead check that its pages stop loading and
// that it drops out of the bridge script.
constexpr const char* kEngine = "http://127.0.0.1:47001";
// The expected agent is the browser text, one blank, then identifier/version; the first test also
// checks that the product name appears nowhere in it.
constexpr std::string_view kAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0.0.0 Safari/537.36 Edg/140.0.0.0 io.kelvo.app/0.1.0";

// Returns a fresh context on each call, so a test may edit its windows without touching the next
// test's.
config::ShellContext product_context() {
    return config::build_shell_context(config::local_page_table());
}

TEST(MainWindowUserAgent, IsTheBrowserTextWithIdentifierAndVersion) {
    const config::ShellContext context = product_context();
    // main_user_agent appends " identifier/version" to kBrowserUserAgent, as the pre-release case
    // below spells out.
    const std::string agent = main_user_agent(context.config.identifier, context.product.version);
    EXPECT_EQ(agent, kAgent);
    // Pins the browser text's length, so any edit to it fails here as well as in the comparison
    // above.
    EXPECT_EQ(kBrowserUserAgent.size(), 125u);
    EXPECT_EQ(agent.find(context.product.name), std::string::npos);
    // The pre-release and build parts of the version are kept verbatim in the agent, as the
    // expected text shows.
    auto pre_release = config::parse_semantic_version("1.2.3-beta.1+build.7").value();
    EXPECT_EQ(main_user_agent("a.b", pre_release),
              std::string(kBrowserUserAgent) + " a.b/1.2.3-beta.1+build.7");
}

// The product's window "main", built by setup as the host does it (run state, capability, window),
// with a stand-in opener and a command handler that answers every command it is handed.
class MainWindowTest : public shell::testing::SystemOpenerStarts {
protected:
    // The base setup runs first; the host log is cleared last, so each test's log assertions see
    // only the messages its own run produced.
    void SetUp() override {
        SystemOpenerStarts::SetUp();
        test_support::settled_host_log();
        clear_host_log();
    }

    // Starts the app the way the host does: the optional engine reaches the run state, the bridge
    // capability and the window builder alike. A window that fails to build is kept in m_error
    // instead of failing setup, so the app still runs and a test can inspect the error and the
    // empty window list.
    void start(std::optional<std::string> engine, config::ShellContext context = product_context(),
               std::shared_ptr<shell::headless::HeadlessBackend> backend = nullptr) {
        shell::OpenerOptions options;
        options.program = std::filesystem::path(RECORDING_OPENER);
        shell::AppBuilder builder;
        builder.facility(std::make_shared<shell::OpenerFacility>(options))
            .on_command([](shell::Invoke& invoke) {
                // Every command that the bridge lets through is answered with "handled " plus its
                // name, which lets tests tell a reply from this handler apart from a refusal.
                invoke.resolve(nlohmann::json("handled " + invoke.command()));
                return true;
            })
            .setup([this, engine](shell::AppHandle& app) -> Result<void> {
                app.manage(std::make_shared<ShellState>(kApp, engine));
                policy::add_bridge_capability(app, kApp, engine);
                auto built = build_main_window(app, kApp, engine);
                if (!built) {
                    // Setup still reports success, so the app comes up without a window; the label
                    // test relies on this to check that windows() is empty.
                    m_error = built.error();
                    return {};
                }
                m_main.emplace(std::move(built).value());
                // Fails only where a test makes the native web view refuse.
                (void)m_reports.attach(m_main->window);
                return {};
            });
        // A test that needs injected failures passes its own backend, already prepared; otherwise
        // a quiet one is made here.
        if (!backend) {
            backend = std::make_shared<shell::headless::HeadlessBackend>(
                shell::test_support::quiet_options());
        }
        // The loader must be set before the backend is moved into RunningApp. It records each
        // request's user agent under the mutex that agents() also takes, fails the path "/down"
        // with CannotConnect, and serves every other path as a 200 page showing that path.
        backend->set_loader([this](const PageRequest& request) {
            {
                std::lock_guard lock(m_mutex);
                m_agents.push_back(request.user_agent);
            }
            if (request.url.pathname() == "/down") {
                return PageResponse::failure(shell::WebErrorStatus::CannotConnect);
            }
            return PageResponse::page(200, "<p>" + std::string(request.url.pathname()) + "</p>");
        });
        // Starting the app is the last step because the builder, context and backend are moved
        // into it.
        m_running.emplace(std::move(builder), std::move(context), nullptr, std::move(backend));
    }

    // Valid only after start; it dereferences m_running.
    shell::headless::HeadlessBackend& backend() { return *m_running->backend; }

    // Follows a link in window "main" and waits for the navigation's report.
    CompletedReports::Report go(const std::string& url) {
        // Expects exactly one completed report per followed link; on a timeout it returns a
        // default Report, whose success the tests then read as false.
        EXPECT_TRUE(backend().follow_link("main", url).ok());
        auto report = m_reports.next();
        EXPECT_TRUE(report.has_value()) << url;
        return report.value_or(CompletedReports::Report{});
    }

    // Assumes the window was built and has a URL; callers assert m_main before using it.
    std::string current_url() { return m_main->window.url().value().href(); }

    std::vector<std::string> agents() {
        // Returns a copy taken under the lock, so the loader can keep appending while the test
        // compares.
        std::lock_guard lock(m_mutex);
        return m_agents;
    }

    shell::IpcReply invoke(const std::string& label, const std::string& command) {
        // Commands are sent with an empty JSON object as arguments. A reply that is not ready
        // within kDeadline records a failure and yields a default IpcReply.
        auto reply = backend().invoke(label, command, nlohmann::json::object());
        if (reply.wait_for(shell::test_support::kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return {};
        }
        return reply.get();
    }

    std::optional<MainWindow> m_main;
    std::optional<std::string> m_error;
    // Attached to the main window during setup; next() yields one report for each finished
    // navigation.
    CompletedReports m_reports;
    std::mutex m_mutex;
    std::vector<std::string> m_agents;
    // Declared last, so it is destroyed first: the app and its loader, which capture this, are
    // gone before the reports, mutex and agent list they use.
    std::optional<RunningApp> m_running;
};

TEST_F(MainWindowTest, OnlyAWindowLabelledExactlyMainIsTaken) {
    // Matching is exact: a change of case or a blank on either side leaves no window labelled
    // "main".
    for (const char* label : {"Main", "main ", " main", "MAIN"}) {
        SCOPED_TRACE(label);
        config::ShellContext context = product_context();
        context.config.windows[0].label = label;
        start(kEngine, std::move(context));
        ASSERT_TRUE(m_error.has_value());
        EXPECT_EQ(*m_error, "the main window is not configured");
        EXPECT_FALSE(m_main.has_value());
        EXPECT_TRUE(m_running->app().windows().empty());
        // Tears the app down before the next label starts a fresh one; m_error is reset so the
        // next assertion sees only its own run.
        m_running.reset();
        m_error.reset();
    }
}

TEST_F(MainWindowTest, TheFirstMainOfTheConfigurationIsBuiltUnderTheHostsTitle) {
    config::ShellContext context = product_context();
    // The widened copy marks which entry was used; "other" comes first in the list, so the main
    // window must be found by label and not by position.
    config::MainWindowSettings first = context.config.windows[0];
    first.title = "Configured title";
    first.width = first.width + 37;
    config::MainWindowSettings other = first;
    other.label = "other";
    other.width = 500;
    context.config.windows = {other, first};
    start(kEngine, context);
    ASSERT_TRUE(m_main.has_value()) << m_error.value_or("");
    // The title is the host's fixed product title, not the configured one.
    EXPECT_EQ(m_main->window.title().value(), "كلفو");
    EXPECT_EQ(m_main->window.inner_size().value().width, static_cast<std::uint32_t>(first.width));
    // The configuration itself keeps its title.
    EXPECT_EQ(m_running->app().context().config.windows[1].title, "Configured title");
    // Only the main-labelled entry is built; "other" gets no window.
    EXPECT_EQ(m_running->app().windows().size(), 1u);
}

TEST_F(MainWindowTest, PagesSeeTheUserAgentAndTheBridgeScript) {
    start(kEngine);
    ASSERT_TRUE(m_main.has_value()) << m_error.value_or("");
    // The first report is the local start page, which never reaches the loader, as the single
    // recorded agent below shows.
    ASSERT_TRUE(m_reports.next().has_value());  // starting.html
    EXPECT_EQ(current_url(), "http://kelvo.localhost/starting.html");

    EXPECT_TRUE(go("https://kelvo.io/scans").success);
    EXPECT_THAT(agents(), ElementsAre(std::string(kAgent)));
    EXPECT_EQ(m_main->window.title().value(), "كلفو");

    auto document = backend().document("main").value();
    ASSERT_TRUE(document.has_value());
    // The bridge script lists both origins, app first, and is injected into the document of window
    // "main".
    const std::vector<std::string> both = {kApp, kEngine};
    const std::string script = policy::bridge_script(both);
    EXPECT_THAT(document->scripts, Contains(script));
    // The allow list is embedded as a JSON array in that order.
    EXPECT_NE(script.find(R"(["https://kelvo.io","http://127.0.0.1:47001"])"), std::string::npos);
}

TEST_F(MainWindowTest, WithoutAnEngineTheBridgeAllowsTheAppAlone) {
    start(std::nullopt);
    ASSERT_TRUE(m_main.has_value()) << m_error.value_or("");
    ASSERT_TRUE(m_reports.next().has_value());
    auto document = backend().document("main").value();
    ASSERT_TRUE(document.has_value());
    // Without an engine the allow list holds the app origin alone.
    const std::vector<std::string> app_only = {kApp};
    EXPECT_THAT(document->scripts, Contains(policy::bridge_script(app_only)));
    EXPECT_NE(policy::bridge_script(app_only).find(R"(["https://kelvo.io"])"), std::string::npos);
    // Engine pages do not load either.
    auto report = go("http://127.0.0.1:47001/ui");
    EXPECT_FALSE(report.success);
    EXPECT_EQ(current_url(), "http://kelvo.localhost/starting.html");
}

TEST_F(MainWindowTest, TheHooksKeepTheWindowOnItsOwnPagesAndRecordAppLoads) {
    start(kEngine);
    ASSERT_TRUE(m_main.has_value()) << m_error.value_or("");
    ASSERT_TRUE(m_reports.next().has_value());
    // After the start page both flags are still false: local pages count as neither app navigation
    // nor app origin.
    const LoadFlags& flags = m_main->flags;
    EXPECT_FALSE(flags.on_app_origin->load());
    EXPECT_FALSE(flags.app_navigation_started->load());

    // An app navigation sets both flags and stores the full URL, query and fragment included.
    EXPECT_TRUE(go("https://kelvo.io/scans?id=3#top").success);
    EXPECT_TRUE(flags.app_navigation_started->load());
    EXPECT_EQ(**flags.last_app_url->lock(), "https://kelvo.io/scans?id=3#top");
    EXPECT_TRUE(flags.on_app_origin->load());

    // Leaving for the engine clears on_app_origin but keeps the last app URL.
    EXPECT_TRUE(go("http://127.0.0.1:47001/ui").success);
    EXPECT_FALSE(flags.on_app_origin->load());
    EXPECT_EQ(**flags.last_app_url->lock(), "https://kelvo.io/scans?id=3#top");

    // Outside links open in the system's browser; the window stays.
    std::optional<std::vector<std::vector<std::string>>> opened;
    // The opener record keeps every start, so the expected count grows by one for each outside
    // address.
    std::size_t count = 0;
    for (const char* outside : {"https://example.com/docs", "mailto:help@kelvo.io"}) {
        // Each outside address is refused in the window and started in the opener with the address
        // as its only argument.
        EXPECT_FALSE(go(outside).success);
        EXPECT_EQ(current_url(), "http://127.0.0.1:47001/ui");
        opened = shell::testing::wait_for_opener_starts(record(), ++count);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(opened->back(), std::vector<std::string>{outside});
    }

    // These differ from allowed origins only by port, by host name instead of address, or by
    // scheme; each is refused, and the window stays put.
    for (const char* refused : {"http://127.0.0.1:47002/", "http://localhost:47001/",
                                "file:///etc/hosts", "about:blank"}) {
        EXPECT_FALSE(go(refused).success) << refused;
        EXPECT_EQ(current_url(), "http://127.0.0.1:47001/ui");
    }

    // New windows never open; an app page goes to the system's browser.
    using Kind = shell::NewWindowResponse::Kind;
    // New-window requests are denied for app and local pages alike.
    EXPECT_EQ(backend().open_window("main", "https://kelvo.io/report").value(), Kind::Deny);
    EXPECT_EQ(backend().open_window("main", "http://kelvo.localhost/offline.html").value(),
              Kind::Deny);
    // The third opener start is the app page asked for as a new window.
    opened = shell::testing::wait_for_opener_starts(record(), 3);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->at(2), std::vector<std::string>{"https://kelvo.io/report"});
    // Nothing above created a second window.
    EXPECT_EQ(m_running->app().windows().size(), 1u);
}

// An app page that floods the system's opener (its location set to outside addresses in a loop,
// new windows asked for over and over) gets no more openers started than the budget allows, each
// of them slow to end, without a thread for each; a link clicked once the budget has regained a
// start still opens.
TEST_F(MainWindowTest, AFloodOfOutsideLinksStartsOnlyWhatTheBudgetAllows) {
    using namespace std::chrono_literals;
    set("KELVO_TEST_OPENER_HOLD_MS", std::filesystem::path("4000"));
    // The budget is the process's: earlier tests of this program may have drawn on it.
    const auto& budget = shell::OpenerBudget::process_wide();
    // The budget is shared by the whole process, so the test waits up to 20 s for it to refill to
    // a full burst and fails if it does not.
    const auto refilled = std::chrono::steady_clock::now() + 20s;
    while (budget->left() < shell::OpenerBudget::burst &&
           std::chrono::steady_clock::now() < refilled) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(budget->left(), shell::OpenerBudget::burst);
    start(kEngine);
    ASSERT_TRUE(m_main.has_value()) << m_error.value_or("");
    ASSERT_TRUE(m_reports.next().has_value());
    ASSERT_TRUE(go("https://kelvo.io/home").success);
    // Thread count taken before the flood, to show that starting openers adds no thread for each.
    const auto threads_before = fixtures::thread_count();
    ASSERT_TRUE(threads_before.has_value());

    const auto began = std::chrono::steady_clock::now();
    // Of the 120 steps, every fourth (i % 4 == 3) asks for a new window, i % 4 == 2 follows a
    // mailto address, and the rest follow https links: 30, 30 and 60.
    for (int i = 0; i < 120; ++i) {
        const std::string n = std::to_string(i);
        if (i % 4 == 3) {
            EXPECT_TRUE(backend().open_window("main", "https://outside.example/new/" + n).ok());
        } else {
            EXPECT_FALSE(go(i % 4 == 2 ? "mailto:x" + n + "@outside.example"
                                       : "https://outside.example/" + n)
                             .success);
        }
    }
    // The openers are started from the loop: once it has come this far, the flood's have been.
    ASSERT_TRUE(backend().on_main<bool>([]() -> Result<bool> { return true; }).ok());
    // The budget can have regained one start per whole second of the flood.
    const auto took = std::chrono::steady_clock::now() - began;
    // Allowed starts are burst + whole seconds elapsed + 1; with a burst of 5 and 2.4 s elapsed, 5
    // + 2 + 1 = 8.
    const auto allowed = static_cast<std::size_t>(shell::OpenerBudget::burst + took / 1s + 1);
    // Each opener is held for 4000 ms, so those started by the flood are still running when they
    // are counted here.
    const auto running = fixtures::child_processes();
    ASSERT_TRUE(running.has_value());
    EXPECT_LE(running->size(), allowed);
    // At most one thread more than before the flood.
    EXPECT_LE(*fixtures::thread_count(), *threads_before + 1);
    // None of the flood's navigations moved the window off the app page.
    EXPECT_EQ(current_url(), "https://kelvo.io/home");

    // The budget regains a start a second after the last one it gave; by then every opener the
    // flood started has recorded its start.
    std::this_thread::sleep_for(1100ms);
    // Waits for at least a full burst of recorded starts; the number actually recorded is then
    // checked against the allowance.
    auto flood = shell::testing::wait_for_opener_starts(record(), shell::OpenerBudget::burst);
    ASSERT_TRUE(flood.has_value());
    const std::size_t started = flood->size();
    EXPECT_LE(started, allowed);

    // One link after the refill must start exactly one more opener, with its own address.
    EXPECT_FALSE(go("https://outside.example/after").success);
    auto after = shell::testing::wait_for_opener_starts(record(), started + 1);
    ASSERT_TRUE(after.has_value()) << "the link after the flood never reached the opener";
    EXPECT_EQ(after->size(), started + 1);
    EXPECT_EQ(after->back(), std::vector<std::string>{"https://outside.example/after"});
}

TEST_F(MainWindowTest, FailedLoadsAreLoggedAndFoldedForTheWatcher) {
    start(kEngine);
    ASSERT_TRUE(m_main.has_value()) << m_error.value_or("");
    ASSERT_TRUE(m_reports.next().has_value());
    const LoadFlags& flags = m_main->flags;
    // The load-result watch attached, because the native web view was reachable.
    EXPECT_TRUE(flags.load_results_on->load());

    auto report = go("https://kelvo.io/down");
    EXPECT_FALSE(report.success);
    // A CannotConnect failure is reported as status 12 and folded into NetworkFailure.
    EXPECT_EQ(report.status, 12);
    EXPECT_EQ(flags.load_outcome->load(), LoadOutcome::NetworkFailure);
    // A refused navigation is reported cancelled: logged, not folded.
    flags.load_outcome->store(LoadOutcome::NoFailure);
    EXPECT_FALSE(go("about:blank").success);
    EXPECT_EQ(flags.load_outcome->load(), LoadOutcome::NoFailure);
    // Both failures are logged in order, each toward the app.
    EXPECT_THAT(host_log_messages(),
                ElementsAre("nav failed status=12 CannotConnect toward=app",
                            "nav failed status=14 OperationCanceled toward=app"));
}

TEST_F(MainWindowTest, ARefusedNativeWebviewLeavesLoadResultsOffAndSetupGoesOn) {
    auto backend =
        std::make_shared<shell::headless::HeadlessBackend>(shell::test_support::quiet_options());
    // Injected before start, so attaching the load-result watch fails during setup, and so does
    // m_reports.attach.
    backend->inject_failure(shell::headless::Operation::NativeWebviewAccess, "not now");
    start(kEngine, product_context(), backend);
    ASSERT_TRUE(m_main.has_value()) << m_error.value_or("");
    // Setup went on with the watch off and logged one line.
    EXPECT_FALSE(m_main->flags.load_results_on->load());
    EXPECT_THAT(host_log_messages(), ElementsAre("load results off error=with_native_webview"));
    // The window works without the watch.
    EXPECT_TRUE(m_running->app().get_window("main").has_value());
    // Clearing the failure does not attach the watch afterwards.
    backend->clear_failure(shell::headless::Operation::NativeWebviewAccess);
    ASSERT_TRUE(backend->follow_link("main", "https://kelvo.io/down").ok());
    // No navigation reports arrive without the attach, so the error page is awaited by polling the
    // URL every 5 ms until kDeadline.
    const auto deadline = std::chrono::steady_clock::now() + shell::test_support::kDeadline;
    while (current_url() != "chrome-error://chromewebdata/" &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(current_url(), "chrome-error://chromewebdata/");
    // The failed load reached the error page, but with no watch it was neither folded into the
    // outcome nor logged.
    EXPECT_EQ(m_main->flags.load_outcome->load(), LoadOutcome::NoFailure);
    EXPECT_THAT(host_log_messages(), ElementsAre("load results off error=with_native_webview"));
}

TEST_F(MainWindowTest, TheBridgeCommandsReachTheHostFromTheAppAndEnginePagesOfMainOnly) {
    start(kEngine);
    ASSERT_TRUE(m_main.has_value()) << m_error.value_or("");
    ASSERT_TRUE(m_reports.next().has_value());
    // A local page: not covered.
    auto reply = invoke("main", "shell_info");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, shell::command_not_allowed_error("shell_info"));

    EXPECT_TRUE(go("https://kelvo.io/scans").success);
    // On an app page shell_info and handoff_open pass; any other command is still refused.
    EXPECT_TRUE(invoke("main", "shell_info").ok);
    EXPECT_TRUE(invoke("main", "handoff_open").ok);
    reply = invoke("main", "another_command");
    EXPECT_FALSE(reply.ok);

    EXPECT_TRUE(go("http://127.0.0.1:47001/ui").success);
    // On an engine page the command reaches the handler, whose answer comes back verbatim.
    reply = invoke("main", "shell_info");
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, "handled shell_info");
}

}  // namespace
}  // namespace kelvo::host
