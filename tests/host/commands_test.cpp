// The two host commands as pages call them, through the shell's page IPC.
#include "host/commands.h"

#include <gtest/gtest.h>

#include <mutex>

#include "policy/bridge.h"
#include "tests/host/app_support.h"

namespace kelvo::host {
namespace {

using shell::IpcReply;
using shell::headless::Operation;
using shell::headless::PageRequest;
using shell::headless::PageResponse;
using test_support::host_context;
using test_support::kDeadline;
using test_support::RunningApp;
using test_support::shown;
using test_support::wait_for_url;

#ifdef _WIN32
// Must match the "hostOs" member that shell_info reports on this platform.
constexpr std::string_view kHostOs = "windows";
#else
constexpr std::string_view kHostOs = "linux";
#endif

// The app origin given to ShellState and to bridge_capability; handoff_open always navigates onto
// it.
constexpr std::string_view kApp = "https://kelvo.io";
// The engine's origin; the pages on port 41235 in the tests differ from it by port alone.
constexpr std::string_view kEngine = "http://127.0.0.1:41234";

// Copies a policy description field by field into the shell's capability type, turning the
// local-pages flag into LocalPages::Covered or NotCovered.
config::Capability to_capability(const policy::CapabilityDescription& description) {
    config::Capability capability;
    capability.identifier = description.identifier;
    capability.description = description.description;
    capability.local = description.applies_to_local_pages ? config::LocalPages::Covered
                                                          : config::LocalPages::NotCovered;
    capability.windows = description.windows;
    capability.permissions = description.permissions;
    capability.remote_urls = description.remote_urls;
    return capability;
}

// A capability the product never adds: the two commands, and "other_command" and "Shell_Info"
// (granted through a permission of the test's own), for every page in both windows, local pages
// included. Under it only the commands' own checks stand between a page and the host.
config::Capability everywhere() {
    config::Capability capability;
    capability.identifier = "everywhere";
    capability.local = config::LocalPages::Covered;
    capability.windows = {"main", "other"};
    capability.permissions = {"allow-shell-info", "allow-handoff-open", "allow-others"};
    capability.remote_urls = {"http://*", "https://*"};
    return capability;
}

// Replaces the host context's windows with one window config per label, so a test can start
// without "main".
config::ShellContext command_context(std::vector<std::string> windows = {"main"}) {
    config::ShellContext context = host_context();
    context.config.windows.clear();
    for (auto& label : windows) {
        context.config.windows.push_back(shell::test_support::window_config(label));
    }
    // operator[] creates the app manifest entry if it is absent; "allow-others" must exist there
    // for everywhere() to name it.
    auto& app = context.permissions.manifests[std::string(config::app_manifest_key)];
    app.permissions.emplace(
        "allow-others",
        config::CommandPermission{
            "allow-others", {"other_command", "Shell_Info"}, {}, std::nullopt, std::nullopt});
    return context;
}

// A headless host with `dispatch_command` as its command handler, a `ShellState` (unless told
// otherwise) and the bridge capability, on pages that a loader serves for every remote URL.
class Commands : public ::testing::Test {
protected:
    // Passing std::nullopt as scanner_origin models an engine that did not start: ShellState and
    // the bridge capability both get no scanner origin.
    void start(std::optional<std::string> scanner_origin = std::string(kEngine),
               bool with_state = true, std::vector<std::string> windows = {"main"}) {
        shell::AppBuilder builder;
        builder.on_command(dispatch_command);
        running = std::make_unique<RunningApp>(std::move(builder), command_context(windows));
        // Every page load gets a 200 page and is recorded; the mutex pairs with loaded(), which
        // reads the list from the test.
        running->backend->set_loader([this](const PageRequest& request) {
            std::lock_guard lock(mutex);
            loads.push_back(request.url.href());
            return PageResponse::page(200, "<html>page</html>");
        });
        // With with_state false no ShellState is managed, so the commands meet the shell's
        // missing-state error.
        if (with_state) {
            ASSERT_TRUE(running->app().manage(
                std::make_shared<ShellState>(std::string(kApp), scanner_origin)));
        }
        // A view into scanner_origin, which outlives the add_capability call that reads it.
        std::optional<std::string_view> scanner;
        if (scanner_origin) {
            scanner = *scanner_origin;
        }
        ASSERT_TRUE(running->app()
                        .add_capability(to_capability(policy::bridge_capability(kApp, scanner)))
                        .ok());
    }

    // ASSERT failures here return only from this helper, not from the test, as with any gtest
    // helper.
    void open(const std::string& url, const std::string& label = "main") {
        auto window = running->app().get_window(label);
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(window->navigate(*url::Url::parse(url)).ok());
        ASSERT_TRUE(wait_for_url(*running, label, url));
    }

    std::string local(const std::string& page) {
        return running->app().local_page_origin() + "/" + page;
    }

    // Waits up to kDeadline for the backend's reply; on timeout it records a failure and returns a
    // default IpcReply.
    IpcReply call(const std::string& command, nlohmann::json args = nlohmann::json::object(),
                  const std::string& label = "main") {
        auto future = running->backend->invoke(label, command, std::move(args));
        if (future.wait_for(kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "no answer to " << command;
            return {};
        }
        return future.get();
    }

    std::vector<std::string> loaded() {
        std::lock_guard lock(mutex);
        return loads;
    }

    // Dereferences get_window unchecked, so the window must exist.
    shell::Window window(const std::string& label = "main") {
        return *running->app().get_window(label);
    }

    std::unique_ptr<RunningApp> running;
    std::mutex mutex;
    std::vector<std::string> loads;
};

// The commands' own refusal is ok false with the bare string "refused", unlike the shell's error
// texts.
void expect_refused(const IpcReply& reply) {
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "refused");
}

// The expected dump has its keys in alphabetical order, as nlohmann::json's default object keeps
// them; `scanner` is JSON text, a quoted origin or null.
std::string info_text(std::string_view scanner) {
    return "{\"appOrigin\":\"https://kelvo.io\",\"buildMode\":\"release\",\"hostOs\":\"" +
           std::string(kHostOs) + "\",\"scannerOrigin\":" + std::string(scanner) +
           ",\"updater\":\"off\",\"version\":\"0.1.0\"}";
}

// App and engine pages get the same six members.
TEST_F(Commands, ShellInfoAnswersAppAndEnginePagesWithTheSixMembersInOrder) {
    start();
    for (const std::string page : {"https://kelvo.io/scans?id=3", "http://127.0.0.1:41234/jobs"}) {
        SCOPED_TRACE(page);
        open(page);
        IpcReply reply = call("shell_info");
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.value.dump(), info_text("\"http://127.0.0.1:41234\""));
    }
}

TEST_F(Commands, ShellInfoNamesNoEngineOriginWhenTheEngineDidNotStart) {
    start(std::nullopt);
    open("https://kelvo.io/");
    IpcReply reply = call("shell_info");
    ASSERT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value.dump(), info_text("null"));
}

TEST_F(Commands, LocalAndForeignPagesAreRefused) {
    start();
    // A local page, a foreign host, a loopback port that is not the engine's, and the app host
    // over http, whose origin differs from kApp by scheme alone.
    const std::string pages[] = {local("starting.html"), "https://example.com/",
                                 "http://127.0.0.1:41235/", "http://kelvo.io/"};
    // The bridge capability keeps them out before the host sees the call.
    for (const auto& page : pages) {
        SCOPED_TRACE(page);
        open(page);
        for (const char* command : {"shell_info", "handoff_open"}) {
            IpcReply reply = call(command, {{"path", "/scans"}});
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value, shell::command_not_allowed_error(command));
        }
    }
    // Where a wider capability lets them through, the commands' own check refuses them.
    ASSERT_TRUE(running->app().add_capability(everywhere()).ok());
    for (const auto& page : pages) {
        SCOPED_TRACE(page);
        open(page);
        for (const char* command : {"shell_info", "handoff_open"}) {
            IpcReply reply = call(command, {{"path", "/scans"}});
            expect_refused(reply);
        }
    }
    // The last page opened is still shown, so no refused handoff_open navigated.
    EXPECT_EQ(shown(*running, "main"), "http://kelvo.io/");
}

TEST_F(Commands, TheCallingPagesUrlThatCannotBeReadIsRefused) {
    start();
    open("https://kelvo.io/");
    // The caller's URL read fails, and each command refuses rather than guess.
    running->backend->inject_failure(Operation::Url, "gone");
    for (const char* command : {"shell_info", "handoff_open"}) {
        IpcReply reply = call(command, {{"path", "/scans"}});
        expect_refused(reply);
    }
}

// A local page with the everywhere capability still gets the missing-state error, so the state
// lookup comes before the caller check.
TEST_F(Commands, WithoutShellStateTheShellsMissingStateErrorComesFirst) {
    start(std::string(kEngine), /*with_state=*/false);
    ASSERT_TRUE(running->app().add_capability(everywhere()).ok());
    open(local("starting.html"));
    for (const char* command : {"shell_info", "handoff_open"}) {
        IpcReply reply = call(command, {{"path", "/scans"}});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, shell::missing_state_error(command, "shell"));
    }
}

// Command names match exactly: "Shell_Info" gets past the capability through "allow-others" but
// reaches no command.
TEST_F(Commands, OtherNamesAreLeftToTheShell) {
    start();
    ASSERT_TRUE(running->app().add_capability(everywhere()).ok());
    open("https://kelvo.io/");
    for (const char* command : {"Shell_Info", "other_command"}) {
        IpcReply reply = call(command);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, shell::command_not_found_error(command));
    }
}

// The window is minimized first so that the reply can be seen to bring it back and focus it.
TEST_F(Commands, HandoffOpenBringsTheWindowForwardAndOpensTheAppPage) {
    start();
    for (const std::string page : {"https://kelvo.io/home", "http://127.0.0.1:41234/jobs"}) {
        SCOPED_TRACE(page);
        open(page);
        ASSERT_TRUE(window().minimize().ok());
        IpcReply reply = call("handoff_open", {{"path", "/scans?id=3"}});
        ASSERT_TRUE(reply.ok) << reply.value.dump();
        // A successful handoff_open replies with null.
        EXPECT_EQ(reply.value, nullptr);
        EXPECT_FALSE(window().is_minimized().value());
        EXPECT_TRUE(window().is_focused().value());
        // Always onto the app origin, from an engine page too.
        EXPECT_TRUE(wait_for_url(*running, "main", "https://kelvo.io/scans?id=3"));
        EXPECT_EQ(loaded().back(), "https://kelvo.io/scans?id=3");
    }
}

TEST_F(Commands, HandoffOpenRefusesBadPathsWithoutMovingTheWindow) {
    start();
    open("https://kelvo.io/home");
    // An empty path, a relative path, a protocol-relative path, a backslash, a control byte, 2049
    // bytes and an absolute URL.
    const std::string paths[] = {"",
                                 "scans",
                                 "//host/x",
                                 "/a\\b",
                                 "/a\x01",
                                 "/" + std::string(2048, 'a'),
                                 "https://example.com/x"};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.size() > 40 ? std::to_string(path.size()) + " bytes" : path);
        // Hidden before each call; still hidden afterwards shows that each refusal comes before
        // the window is brought forward.
        ASSERT_TRUE(window().hide().ok());
        IpcReply reply = call("handoff_open", {{"path", path}});
        expect_refused(reply);
        EXPECT_FALSE(window().is_visible().value());
    }
    // 2048 bytes are still a path.
    IpcReply longest = call("handoff_open", {{"path", "/" + std::string(2047, 'a')}});
    EXPECT_TRUE(longest.ok) << longest.value.dump();
    EXPECT_TRUE(wait_for_url(*running, "main", "https://kelvo.io/" + std::string(2047, 'a')));
}

TEST_F(Commands, HandoffOpenWithoutATextPathGetsTheShellsErrorBeforeTheCallerCheck) {
    start();
    ASSERT_TRUE(running->app().add_capability(everywhere()).ok());
    struct Case {
        nlohmann::json args;
        std::string reason;
    } cases[] = {
        {nlohmann::json::object(), "missing required key"},
        {{{"path", nullptr}}, "expected a string, found null"},
        {{{"path", 3}}, "expected a string, found number"},
        {{{"path", {"/scans"}}}, "expected a string, found array"},
    };
    // From an app page and from a page that the caller check would refuse.
    for (const std::string page : {"https://kelvo.io/", "https://example.com/"}) {
        open(page);
        for (const auto& c : cases) {
            SCOPED_TRACE(page + " " + c.args.dump());
            IpcReply reply = call("handoff_open", c.args);
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.value, shell::invalid_argument_error("handoff_open", "path", c.reason));
        }
    }
}

// Only "other" exists, so handoff_open has no main window to bring forward and refuses; "other"
// keeps its page.
TEST_F(Commands, HandoffOpenIsRefusedWithoutAMainWindow) {
    start(std::string(kEngine), true, {"other"});
    ASSERT_TRUE(running->app().add_capability(everywhere()).ok());
    open("https://kelvo.io/home", "other");
    IpcReply reply = call("handoff_open", {{"path", "/scans"}}, "other");
    expect_refused(reply);
    EXPECT_EQ(shown(*running, "other"), "https://kelvo.io/home");
}

// A failed navigation still leaves the window visible on its old page: the window comes forward
// before the navigation is tried.
TEST_F(Commands, HandoffOpenThatCannotNavigateIsRefusedAfterTheWindowCameForward) {
    start();
    open("https://kelvo.io/home");
    ASSERT_TRUE(window().hide().ok());
    running->backend->inject_failure(Operation::Navigate, "busy");
    IpcReply reply = call("handoff_open", {{"path", "/scans"}});
    expect_refused(reply);
    EXPECT_TRUE(window().is_visible().value());
    EXPECT_EQ(shown(*running, "main"), "https://kelvo.io/home");
}

}  // namespace
}  // namespace kelvo::host
