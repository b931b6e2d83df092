// The page-load failure hook: status names and classes, the fold into the load outcome, the log
// line, the handler's reads, and its installation through the native web view.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include "connectivity/load_watch.h"
#include "tests/host/settled_host_log.h"
#include "tests/shell/harness.h"

namespace kelvo::connectivity {
namespace {

using host::LoadOutcome;
using host::test_support::clear_host_log;
using host::test_support::host_log_messages;
using host::test_support::settled_host_log;
using shell::NativeError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Short names for the two failure values that the tables below use throughout.
constexpr auto Network = LoadOutcome::NetworkFailure;
constexpr auto Other = LoadOutcome::OtherFailure;

TEST(LoadWatch, EveryStatusHasItsName) {
    const char* names[] = {"Unknown",
                           "CertificateCommonNameIsIncorrect",
                           "CertificateExpired",
                           "ClientCertificateContainsErrors",
                           "CertificateRevoked",
                           "CertificateIsInvalid",
                           "ServerUnreachable",
                           "Timeout",
                           "ErrorHttpInvalidServerResponse",
                           "ConnectionAborted",
                           "ConnectionReset",
                           "Disconnected",
                           "CannotConnect",
                           "HostNameNotResolved",
                           "OperationCanceled",
                           "RedirectFailed",
                           "UnexpectedError",
                           "ValidAuthenticationCredentialsRequired",
                           "ValidProxyAuthenticationCredentialsRequired"};
    // Statuses 0 through 18 index the names table directly. Statuses 19 and above, and every
    // negative status, are "Unnamed".
    for (std::int32_t status = 0; status < 19; ++status) {
        EXPECT_EQ(web_error_status_name(status), names[status]) << status;
    }
    for (std::int32_t status : {19, 20, 1000, INT_MAX, -1, -14, INT_MIN}) {
        EXPECT_EQ(web_error_status_name(status), "Unnamed") << status;
    }
}

// A failure is classed only when the load went toward the app origin; otherwise every status gives
// nullopt. On the app origin, 0, 6, 7 and 9 through 13 are network failures. Every other status,
// including values outside the names table, is an other failure, except 14.
TEST(LoadWatch, FailuresAreClassedOnlyOnTheAppOrigin) {
    const std::int32_t network[] = {0, 6, 7, 9, 10, 11, 12, 13};
    const std::int32_t other[] = {1, 2, 3, 4, 5, 8, 15, 16, 17, 18, 19, 255, -1, INT_MIN};
    for (auto status : network) {
        EXPECT_EQ(classify_load_failure(status, true), Network) << status;
        EXPECT_EQ(classify_load_failure(status, false), std::nullopt) << status;
    }
    for (auto status : other) {
        EXPECT_EQ(classify_load_failure(status, true), Other) << status;
        EXPECT_EQ(classify_load_failure(status, false), std::nullopt) << status;
    }
    // Status 14, OperationCanceled, is not a failure at all, whether on the app origin or off it.
    EXPECT_EQ(classify_load_failure(14, true), std::nullopt);
    EXPECT_EQ(classify_load_failure(14, false), std::nullopt);
}

// Folding keeps the more severe outcome. NetworkFailure beats OtherFailure, and either one
// replaces NoFailure. For example, a stored Other plus a new Network gives Network, and a stored
// Network plus a new Other stays Network.
TEST(LoadWatch, FoldingKeepsTheWorstFailure) {
    struct Case {
        std::uint8_t stored;
        LoadOutcome::Value failure;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {LoadOutcome::NoFailure, Network, Network},
        {LoadOutcome::NoFailure, Other, Other},
        {Network, Network, Network},
        {Network, Other, Network},
        {Other, Network, Network},
        {Other, Other, Other},
    };
    for (const auto& c : cases) {
        LoadOutcome outcome;
        outcome.store(c.stored);
        fold_load_outcome(outcome, c.failure);
        EXPECT_EQ(outcome.load(), c.expected) << int(c.stored) << " + " << int(c.failure);
    }
}

// The navigation watcher swaps the outcome out on its own thread while other failures keep being
// folded in: every network failure must reach the watcher, none may be overwritten before it.
TEST(LoadWatch, AFoldRacingASwapLosesNoNetworkFailure) {
    // The watcher thread swaps each stored value back to NoFailure and counts every Network value
    // it takes out. Meanwhile the second thread folds Other in without pause.
    LoadOutcome outcome;
    std::atomic<bool> stop{false};
    std::atomic<int> networks_seen{0};
    std::thread watcher([&] {
        while (!stop.load()) {
            if (outcome.exchange(LoadOutcome::NoFailure) == Network) {
                ++networks_seen;
            }
        }
    });
    std::thread others([&] {
        while (!stop.load()) {
            fold_load_outcome(outcome, Other);
        }
    });
    bool lost = false;
    // Each round folds one network failure and then waits until the watcher has counted it. If the
    // count is still behind after 20 s, an Other fold replaced the failure before the swap took
    // it.
    for (int round = 1; round <= 2000 && !lost; ++round) {
        fold_load_outcome(outcome, Network);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (networks_seen.load() < round) {
            if (std::chrono::steady_clock::now() > deadline) {
                lost = true;
                break;
            }
            std::this_thread::yield();
        }
    }
    // Both loops test stop only between iterations, so it is set before either join.
    stop = true;
    watcher.join();
    others.join();
    EXPECT_FALSE(lost) << "a network failure was overwritten before the watcher saw it";
}

TEST(LoadWatch, TheLogLineNamesStatusAndDirection) {
    // The line reads "nav failed status=<number> <name> toward=app|other". The name comes from
    // web_error_status_name, so numbers outside the table print as Unnamed.
    EXPECT_EQ(nav_failed_line(7, true), "nav failed status=7 Timeout toward=app");
    EXPECT_EQ(nav_failed_line(12, false), "nav failed status=12 CannotConnect toward=other");
    EXPECT_EQ(nav_failed_line(77, true), "nav failed status=77 Unnamed toward=app");
    EXPECT_EQ(nav_failed_line(-2147024891, false),
              "nav failed status=-2147024891 Unnamed toward=other");
}

TEST(LoadWatch, EngineErrorsAreWrittenWithTheirCode) {
    // native_error_text trims trailing spaces and line breaks from the message and turns inner
    // newlines into spaces. It then appends the code as eight upper-case hex digits in
    // parentheses. A blank or empty message gives the bare code.
    EXPECT_EQ(native_error_text({"Unspecified error \r\n", 0x80004005u}),
              "Unspecified error (0x80004005)");
    EXPECT_EQ(native_error_text({"", 0x8007139Fu}), "0x8007139F");
    EXPECT_EQ(native_error_text({" \t", 0x1u}), "0x00000001");
    EXPECT_EQ(native_error_text({"two\nlines", 0xDEADBEEFu}), "two lines (0xDEADBEEF)");
    // A 500-character message comes back as its first 400 characters, with no code appended.
    const std::string long_message(500, 'x');
    EXPECT_EQ(native_error_text({long_message, 0x80004005u}), std::string(400, 'x'));
}

// Event arguments whose reads can be made to fail.
class Args final : public shell::NavigationCompletedArgs {
public:
    // Each read returns the value given at construction, unless the matching error field has been
    // filled.
    Args(bool success, std::int32_t status) : m_success(success), m_status(status) {}
    Result<bool, NativeError> is_success() const override {
        if (success_error) {
            return Err<NativeError>{*success_error};
        }
        return m_success;
    }
    Result<std::int32_t, NativeError> web_error_status() const override {
        if (status_error) {
            return Err<NativeError>{*status_error};
        }
        return m_status;
    }
    // These fields are public so a test can make either read fail after the object is built.
    std::optional<NativeError> success_error;
    std::optional<NativeError> status_error;

private:
    bool m_success;
    std::int32_t m_status;
};

class LoadWatchLog : public ::testing::Test {
protected:
    // Each test starts from the settled host log with its messages cleared, so only lines written
    // by the code under test are seen.
    void SetUp() override {
        settled_host_log();
        clear_host_log();
    }
};

TEST_F(LoadWatchLog, AFailedLoadIsLoggedAndFolded) {
    struct Case {
        const char* name;
        std::int32_t status;
        bool on_app;
        std::uint8_t before;
        std::string line;
        std::uint8_t after;
    };
    // Each case gives a failed load's status, whether the window is on the app origin, the outcome
    // stored before, the single expected log line, and the outcome after the fold. The cancelled
    // and the elsewhere cases still log their line but end at 0, NoFailure.
    const Case cases[] = {
        {"time-out of the app", 7, true, 0, "nav failed status=7 Timeout toward=app", Network},
        {"unknown status of the app", 0, true, 0, "nav failed status=0 Unknown toward=app",
         Network},
        {"certificate of the app", 2, true, 0, "nav failed status=2 CertificateExpired toward=app",
         Other},
        {"cancelled app load", 14, true, 0, "nav failed status=14 OperationCanceled toward=app", 0},
        {"elsewhere", 12, false, 0, "nav failed status=12 CannotConnect toward=other", 0},
        {"other after network", 5, true, Network,
         "nav failed status=5 CertificateIsInvalid toward=app", Network},
        {"network after other", 13, true, Other,
         "nav failed status=13 HostNameNotResolved toward=app", Network},
        {"negative", -3, true, 0, "nav failed status=-3 Unnamed toward=app", Other},
        {"beyond the table", 19, true, 0, "nav failed status=19 Unnamed toward=app", Other},
    };
    // Every case gets a fresh log, origin flag and outcome, so no fold leaks into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_host_log();
        host::OnAppOrigin on_app;
        on_app.store(c.on_app);
        LoadOutcome outcome;
        outcome.store(c.before);
        Args args(false, c.status);
        // The handler returns ok whether or not it folded anything.
        EXPECT_TRUE(handle_navigation_completed(&args, on_app, outcome).ok());
        EXPECT_THAT(host_log_messages(), ElementsAre(c.line));
        EXPECT_EQ(outcome.load(), c.after);
    }
}

TEST_F(LoadWatchLog, SuccessesAndEventsWithoutArgumentsLeaveNoTrace) {
    host::OnAppOrigin on_app;
    on_app.store(true);
    LoadOutcome outcome;
    outcome.store(Other);
    // A successful load, even one carrying status 7, logs nothing and folds nothing. A null
    // argument pointer is accepted and ignored in the same way, so the stored Other survives both
    // calls.
    Args success(true, 7);
    EXPECT_TRUE(handle_navigation_completed(&success, on_app, outcome).ok());
    EXPECT_TRUE(handle_navigation_completed(nullptr, on_app, outcome).ok());
    EXPECT_EQ(outcome.load(), Other);
    EXPECT_THAT(host_log_messages(), IsEmpty());
}

TEST_F(LoadWatchLog, AnUnreadableFieldGoesBackToTheEngine) {
    host::OnAppOrigin on_app;
    on_app.store(true);
    LoadOutcome outcome;
    Args no_success(false, 7);
    no_success.success_error = NativeError{"gone", 0x80004005u};
    // When a read fails, the handler hands the engine's error back with its code unchanged.
    auto result = handle_navigation_completed(&no_success, on_app, outcome);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, 0x80004005u);

    Args no_status(false, 7);
    no_status.status_error = NativeError{"", 0x8000FFFFu};
    result = handle_navigation_completed(&no_status, on_app, outcome);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, 0x8000FFFFu);
    // A success whose status cannot be read fails too: both fields are read first.
    Args success_no_status(true, 0);
    success_no_status.status_error = NativeError{"", 0x80070005u};
    EXPECT_FALSE(handle_navigation_completed(&success_no_status, on_app, outcome).ok());

    // None of the failed reads wrote a line or changed the outcome.
    EXPECT_EQ(outcome.load(), LoadOutcome::NoFailure);
    EXPECT_THAT(host_log_messages(), IsEmpty());
}

// The watch on a real (headless) web view: its installation and what it makes of the reports.
class InstalledLoadWatch : public LoadWatchLog {
protected:
    // The flags are shared pointers so that an installed handler can hold its own references. A
    // use count of one after a failed install shows that nothing kept them.
    struct Flags {
        std::shared_ptr<host::OnAppOrigin> on_app = std::make_shared<host::OnAppOrigin>();
        std::shared_ptr<LoadOutcome> outcome = std::make_shared<LoadOutcome>();
        std::shared_ptr<host::LoadResultsOn> results_on = std::make_shared<host::LoadResultsOn>();
    };

    static shell::AppBuilder builder() {
        shell::AppBuilder builder;
        // The setup builds a window labelled "main" from the harness configuration, and a build
        // failure becomes the setup's error.
        builder.setup([](shell::AppHandle& app) -> Result<void> {
            auto window =
                shell::WindowBuilder::from_config(app, shell::test_support::window_config("main"))
                    .value()
                    .build();
            return window ? Result<void>() : fail(window.error());
        });
        return builder;
    }

    // The ASSERTs here end only this helper when they fail; the calling test then goes on to check
    // the flags.
    static void install(shell::test_support::RunningApp& running, const Flags& flags) {
        auto window = running.app().get_window("main");
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(window
                        ->with_native_webview([&](shell::NativeWebview& controller) {
                            install_load_watch(controller, flags.on_app, flags.outcome,
                                               flags.results_on);
                        })
                        .ok());
    }
};

TEST_F(InstalledLoadWatch, ReportsReachTheHandlerOnceInstalled) {
    shell::test_support::RunningApp running(builder(), shell::test_support::context_with());
    Flags flags;
    install(running, flags);
    // A successful install turns load results on and logs nothing.
    EXPECT_TRUE(flags.results_on->load());
    EXPECT_THAT(host_log_messages(), IsEmpty());

    flags.on_app->store(true);
    // Status 10, ConnectionReset, on the app origin is a network-class failure, so the handler
    // must fold Network.
    auto args = std::make_shared<Args>(false, 10);
    ASSERT_TRUE(running.backend->report_navigation_completed("main", args).ok());
    // Reports are delivered from a task of their own; wait for the line.
    const auto deadline = std::chrono::steady_clock::now() + shell::test_support::kDeadline;
    // The log is polled every 5 ms until a line appears or the harness deadline passes.
    while (host_log_messages().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_THAT(host_log_messages(),
                ElementsAre("nav failed status=10 ConnectionReset toward=app"));
    EXPECT_EQ(flags.outcome->load(), Network);
}

// When either the core web view lookup or the registration for completed navigations fails, the
// install logs "load results off" with the error text and leaves results_on false.
TEST_F(InstalledLoadWatch, AnEngineThatRefusesLeavesLoadResultsOff) {
    using shell::headless::Operation;
    struct Case {
        Operation operation;
        const char* line;
    };
    // Both cases expect the same line, because the injected message is formatted with the same
    // code either way.
    const Case cases[] = {
        {Operation::CoreWebview, "load results off error=no web view (0x80004005)"},
        {Operation::AddNavigationCompleted, "load results off error=no web view (0x80004005)"},
    };
    shell::test_support::RunningApp running(builder(), shell::test_support::context_with());
    for (const auto& c : cases) {
        clear_host_log();
        // One running app serves every case, so the failure is injected only for this install and
        // cleared right after it.
        running.backend->inject_failure(c.operation, "no web view");
        Flags flags;
        install(running, flags);
        running.backend->clear_failure(c.operation);
        EXPECT_FALSE(flags.results_on->load());
        EXPECT_THAT(host_log_messages(), ElementsAre(c.line));
        // Nothing was registered: the flags are held by the test alone.
        EXPECT_EQ(flags.outcome.use_count(), 1);
    }
}

}  // namespace
}  // namespace kelvo::connectivity
