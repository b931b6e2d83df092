// Command calls from pages: the permission check with run-time capabilities, routing to the
// command handler and to facilities, argument decoding and answers.
#include "shell/ipc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/local_pages.h"
#include "harness.h"

namespace kelvo::shell {
namespace {

using headless::PageRequest;
using headless::PageResponse;
using test_support::CompletedReports;
using test_support::kDeadline;
using test_support::RunningApp;
using test_support::window_config;

// Grants the two permissions to window "main" only, and only on pages matching the two remote
// patterns; tests add it at run time through add_capability, so pages are refused until then.
config::Capability bridge_capability() {
    config::Capability capability;
    capability.identifier = "shell-bridge";
    capability.windows = {"main"};
    capability.permissions = {"allow-shell-info", "allow-handoff-open"};
    capability.remote_urls = {"https://kelvo.io/*", "http://127.0.0.1:4310/*"};
    return capability;
}

// The state the shell_info command looks up under the name "shell"; its default origin is the
// value the tests expect back as appOrigin.
struct ShellRecord {
    std::string app_origin = "https://kelvo.io";
};

// Windows "main" and "other" on pages the loader serves for every remote URL; a command handler
// for "shell_info" (answers the state's origin) and "handoff_open" (answers the path).
class IpcTest : public ::testing::Test {
protected:
    // Builds and runs the application: the optional facility is registered first, then the command
    // handler and a setup that manages ShellRecord (unless manage_state is false) and builds
    // windows "main" and "other", each with its own report queue; it returns once both windows
    // have reported their first page.
    void start(std::shared_ptr<Facility> facility = nullptr, bool manage_state = true) {
        AppBuilder builder;
        if (facility) {
            builder.facility(facility);
        }
        builder
            .on_command([this](Invoke& invoke) {
                // Counts every call that reaches the handler, including the ones it declines, so
                // tests can show that a refused call never got this far.
                ++m_handled;
                if (invoke.command() == "shell_info") {
                    // Fails when no ShellRecord was managed (manage_state false); the handler then
                    // rejects with that error text, which the decoding test compares with
                    // missing_state_error.
                    auto shell = invoke.state<ShellRecord>("shell");
                    if (!shell) {
                        invoke.reject(shell.error());
                        return true;
                    }
                    // Pairing the origin with the calling window's label lets a test tell which
                    // window's call got through.
                    invoke.resolve({{"appOrigin", shell.value()->app_origin},
                                    {"window", invoke.window().label()}});
                    return true;
                }
                if (invoke.command() == "handoff_open") {
                    // Fails on a missing key, a null or a non-string value, each with its own
                    // reason text, as the decoding test's cases show.
                    auto path = invoke.string_arg("path");
                    if (!path) {
                        invoke.reject(path.error());
                        return true;
                    }
                    // Answered later, from another thread.
                    std::thread([invoke, path = path.value()] { invoke.resolve(path); }).detach();
                    return true;
                }
                // Declining sends the call on; a granted command nobody takes is answered with
                // command_not_found_error.
                return false;
            })
            .setup([this, manage_state](AppHandle& app) -> Result<void> {
                if (manage_state) {
                    app.manage(ShellRecord{});
                }
                for (const char* label : {"main", "other"}) {
                    auto window =
                        WindowBuilder::from_config(app, window_config(label)).value().build();
                    if (!window) {
                        return fail(window.error());
                    }
                    // A failed attach ends setup with that error, so the application never runs
                    // with a window whose reports cannot be read.
                    if (auto attached = m_reports[label].attach(*window); !attached) {
                        return attached;
                    }
                }
                return {};
            });
        // The shell context is built from the local page table, which serves the windows' first,
        // local page.
        m_running.emplace(std::move(builder),
                          config::build_shell_context(config::local_page_table()));
        // Every remote URL loads the same page with status 200, so a refused call in the cases
        // below can only be the permission check, never a failed load.
        m_running->backend->set_loader(
            [](const PageRequest&) { return PageResponse::page(200, "<p>page</p>"); });
        for (const char* label : {"main", "other"}) {
            // Takes the first page's report off each queue, so that the next report show reads
            // belongs to the URL it asked for.
            ASSERT_TRUE(m_reports[label].next().has_value()) << label;  // the first page
        }
    }

    // Shows `url` in window `label` and waits until it has loaded.
    void show(const std::string& label, const std::string& url) {
        ASSERT_TRUE(m_running->backend->follow_link(label, url).ok());
        auto report = m_reports[label].next();
        ASSERT_TRUE(report.has_value());
        ASSERT_TRUE(report->success);
    }

    IpcReply call(const std::string& label, const std::string& command,
                  nlohmann::json args = nlohmann::json::object()) {
        auto reply = m_running->backend->invoke(label, command, std::move(args));
        // On timeout the test gets a failure and a default-constructed reply rather than blocking
        // forever.
        if (reply.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "no reply to " << command;
            return {};
        }
        return reply.get();
    }

    std::optional<RunningApp> m_running;
    std::map<std::string, CompletedReports> m_reports;
    std::atomic<int> m_handled{0};
};

// The same page, not reloaded, is refused and then allowed, so a capability added at run time
// applies to pages already shown.
TEST_F(IpcTest, ACommandIsRefusedUntilACapabilityGrantsIt) {
    start();
    show("main", "https://kelvo.io/scans");
    IpcReply before = call("main", "shell_info");
    EXPECT_FALSE(before.ok);
    EXPECT_EQ(before.value, command_not_allowed_error("shell_info"));
    EXPECT_EQ(m_handled.load(), 0) << "the handler never sees a refused call";

    ASSERT_TRUE(m_running->app().add_capability(bridge_capability()).ok());
    IpcReply after = call("main", "shell_info");
    ASSERT_TRUE(after.ok) << after.value.dump();
    EXPECT_EQ(after.value, (nlohmann::json{{"appOrigin", "https://kelvo.io"}, {"window", "main"}}));
}

// Each case loads a page in one window and calls shell_info there; only exact pattern matches in
// "main" are allowed.
TEST_F(IpcTest, TheCapabilityCoversOnlyItsWindowsAndRemotePages) {
    start();
    ASSERT_TRUE(m_running->app().add_capability(bridge_capability()).ok());
    // A capability that names the local origin as a remote pattern still does not cover local
    // pages: the page is local, not remote.
    config::Capability local_pattern = bridge_capability();
    local_pattern.identifier = "local-pattern";
    // Patterns naming the local origins; the cases with local pages show these still grant nothing
    // there.
    local_pattern.remote_urls = {"http://kelvo.localhost/*", "shell://localhost/*"};
    ASSERT_TRUE(m_running->app().add_capability(local_pattern).ok());

    struct Case {
        const char* window;
        const char* page;  // empty: stay on the first page (starting.html, a local page)
        bool allowed;
    };
    const Case cases[] = {
        {"main", "https://kelvo.io/", true},
        {"main", "http://127.0.0.1:4310/status", true},
        {"main", "http://127.0.0.1:4311/status", false},  // another port
        {"main", "https://kelvo.io.evil.example/", false},
        {"main", "http://kelvo.io/", false},                // another scheme
        {"main", "", false},                                // a local page
        {"main", "shell://localhost/offline.html", false},  // a local page too
        {"other", "https://kelvo.io/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.page);
        // An empty page means going back to the local start page instead of a remote one.
        if (*c.page) {
            show(c.window, c.page);
        } else {
            show(c.window, "http://kelvo.localhost/starting.html");
        }
        IpcReply reply = call(c.window, "shell_info");
        EXPECT_EQ(reply.ok, c.allowed) << reply.value.dump();
        if (!c.allowed) {
            EXPECT_EQ(reply.value, command_not_allowed_error("shell_info"));
        }
    }
}

// Commands outside the grant are refused before the handler, including one differing only in
// letter case and facility-prefixed names.
TEST_F(IpcTest, CommandsNoGrantMentionsAreRefusedEvenFromACoveredPage) {
    start();
    ASSERT_TRUE(m_running->app().add_capability(bridge_capability()).ok());
    show("main", "https://kelvo.io/");
    for (const char* command : {"check", "opener.open_url", "updater.check", "Shell_Info",
                                "window-state.save_window_state"}) {
        SCOPED_TRACE(command);
        IpcReply reply = call("main", command);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, command_not_allowed_error(command));
    }
    EXPECT_EQ(m_handled.load(), 0);
}

// One undefined permission makes add_capability fail, and the error names both the capability and
// the permission; the later call shows none of its valid permissions took effect.
TEST_F(IpcTest, ABadCapabilityIsRefusedWhole) {
    start();
    config::Capability capability = bridge_capability();
    capability.permissions.push_back("allow-nothing-such");
    auto added = m_running->app().add_capability(capability);
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(),
              "capability shell-bridge: permission allow-nothing-such is not defined");
    show("main", "https://kelvo.io/");
    EXPECT_FALSE(call("main", "shell_info").ok) << "nothing of a refused capability holds";
}

TEST_F(IpcTest, DecodingErrorsAndUnknownCommandsGetTheShellsTexts) {
    // Without the managed state, shell_info is granted but fails at argument resolution.
    start(nullptr, /*manage_state=*/false);
    ASSERT_TRUE(m_running->app().add_capability(bridge_capability()).ok());
    show("main", "https://kelvo.io/");

    IpcReply missing_state = call("main", "shell_info");
    EXPECT_FALSE(missing_state.ok);
    EXPECT_EQ(missing_state.value, missing_state_error("shell_info", "shell"));
    EXPECT_EQ(missing_state.value,
              "state not managed for argument `shell` of command `shell_info`: the application "
              "has not registered it");

    struct Case {
        nlohmann::json args;
        std::string reason;
    };
    // Each case breaks the path argument in another way, giving the matching reason inside
    // invalid_argument_error.
    const Case cases[] = {
        {nlohmann::json::object(), "missing required key"},
        {{{"path", nullptr}}, "expected a string, found null"},
        {{{"path", 3}}, "expected a string, found number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        IpcReply reply = call("main", "handoff_open", c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, invalid_argument_error("handoff_open", "path", c.reason));
    }
    // Goes through the detached-thread answer; the reply still arrives within call's deadline.
    IpcReply answered_later = call("main", "handoff_open", {{"path", "/scans?id=3"}});
    EXPECT_TRUE(answered_later.ok);
    EXPECT_EQ(answered_later.value, "/scans?id=3");

    // Arguments that are not an object fail on the name "args" before any single key is looked at.
    IpcReply not_an_object = call("main", "handoff_open", nlohmann::json::array());
    EXPECT_FALSE(not_an_object.ok);
    EXPECT_EQ(not_an_object.value,
              invalid_argument_error("handoff_open", "args", "expected an object"));
}

// The opener permission grants opener.open_url, but no facility named opener is registered here.
TEST_F(IpcTest, AGrantedCommandNobodyHandlesIsNotFound) {
    start();
    config::Capability capability = bridge_capability();
    ASSERT_TRUE(m_running->app().add_capability(capability).ok());
    show("main", "https://kelvo.io/");
    // The handler declines every command but its two; grant a third through the opener.
    config::Capability opener;
    opener.identifier = "opener";
    opener.windows = {"main"};
    opener.permissions = {"opener:allow-open-url"};
    opener.remote_urls = {"https://kelvo.io/*"};
    ASSERT_TRUE(m_running->app().add_capability(opener).ok());
    IpcReply reply = call("main", "opener.open_url", {{"url", "https://example.com/"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, command_not_found_error("opener.open_url"));
    // m_handled staying zero shows a facility-prefixed command is not offered to the application's
    // handler even when unclaimed.
    EXPECT_EQ(m_handled.load(), 0) << "a facility's command never reaches the application";
}

TEST_F(IpcTest, AFacilityAnswersItsOwnCommands) {
    class Opener : public Facility {
    public:
        std::string_view name() const override { return "opener"; }
        // The page calls "opener.open_url", while the facility compares against the bare
        // "open_url".
        bool on_command(Invoke& invoke) override {
            if (invoke.command() != "open_url") {
                return false;
            }
            // A missing or non-string url is recorded as an empty string instead of rejecting the
            // call.
            opened = invoke.string_arg("url").value_or("");
            invoke.resolve(nullptr);
            return true;
        }
        std::string opened;
    };
    auto opener = std::make_shared<Opener>();
    start(opener);
    config::Capability capability;
    capability.identifier = "opener";
    capability.windows = {"main"};
    // A facility's "default" permission set is enough here to allow open_url.
    capability.permissions = {"opener:default"};
    capability.remote_urls = {"https://kelvo.io/*"};
    ASSERT_TRUE(m_running->app().add_capability(capability).ok());
    show("main", "https://kelvo.io/");
    IpcReply reply = call("main", "opener.open_url", {{"url", "https://example.com/"}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_EQ(opener->opened, "https://example.com/");
}

// The handler claims the call by returning true but never resolves; the reply awaited below must
// then be a rejection with unanswered_error rather than a wait that never ends.
TEST_F(IpcTest, ACallDroppedWithoutAnAnswerIsRejected) {
    CompletedReports reports;
    AppBuilder builder;
    builder
        .on_command([](Invoke&) { return true; })  // takes the call, never answers
        .setup([&reports](AppHandle& app) -> Result<void> {
            config::Capability capability;
            capability.identifier = "all";
            capability.windows = {"main"};
            // Covers local pages, so the grant applies to the local start page without any remote
            // pattern.
            capability.local = config::LocalPages::Covered;
            capability.permissions = {"allow-shell-info"};
            if (auto added = app.add_capability(capability); !added) {
                return added;
            }
            auto window = WindowBuilder::from_config(app, window_config("main")).value().build();
            return window ? reports.attach(*window) : fail(window.error());
        });
    RunningApp running(std::move(builder), config::build_shell_context(config::local_page_table()));
    // The call is only made once the start page has loaded, because the grant covers local pages
    // alone and must find the window on one.
    ASSERT_TRUE(reports.next().has_value());  // on the local start page, which the grant covers
    auto reply = running.backend->invoke("main", "shell_info", nlohmann::json::object());
    ASSERT_EQ(reply.wait_for(kDeadline), std::future_status::ready);
    IpcReply answer = reply.get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, unanswered_error("shell_info"));
}

}  // namespace
}  // namespace kelvo::shell
