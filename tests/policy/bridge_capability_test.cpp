// The capability "shell-bridge" in a running application: which pages it lets call the two host
// commands, and what happens when the shell cannot take it.
#include <gtest/gtest.h>

#include "base/panic.h"
#include "policy/bridge.h"
#include "tests/shell/harness.h"

namespace kelvo::policy {
namespace {

using shell::test_support::RunningApp;
using shell::test_support::window_config;

// Origins handed to add_bridge_capability; the cases below differ from them by port, host spelling
// or scheme.
constexpr const char* kApp = "https://kelvo.io";
constexpr const char* kEngine = "http://127.0.0.1:47001";

// Windows "main" and "side" without navigation hooks, so that any page loads in them; every
// command that passes the permission check is answered.
class BridgeCapability : public ::testing::Test {
protected:
    // Every command is resolved with "answered", so a call can only fail at the permission check;
    // the loader serves a 200 page for any request, so every navigation in `allowed` completes.
    void start(std::optional<std::string> engine) {
        shell::AppBuilder builder;
        builder
            .on_command([](shell::Invoke& invoke) {
                invoke.resolve("answered");
                return true;
            })
            .setup([engine](shell::AppHandle& app) -> Result<void> {
                add_bridge_capability(app, kApp, engine);
                for (const char* label : {"main", "side"}) {
                    auto window = shell::WindowBuilder::from_config(app, window_config(label))
                                      .value()
                                      .build();
                    if (!window) {
                        return fail(window.error());
                    }
                }
                return {};
            });
        m_running.emplace(std::move(builder), shell::test_support::context_with());
        m_running->backend->set_loader([](const shell::headless::PageRequest&) {
            return shell::headless::PageResponse::page(200, "<p>page</p>");
        });
    }

    // Shows `url` in the window and calls `command` from it; true when the call got through.
    bool allowed(const std::string& label, const std::string& url,
                 const std::string& command = "shell_info") {
        auto window = m_running->app().get_window(label);
        EXPECT_TRUE(window->navigate(url::Url::parse(url).value()).ok());
        const auto deadline = std::chrono::steady_clock::now() + shell::test_support::kDeadline;
        // The wait compares hrefs of the parsed URL, since the backend reports the document's URL
        // in its parsed form.
        const std::string expected = url::Url::parse(url)->href();
        auto shows = [&] {
            auto document = m_running->backend->document(label);
            return document.ok() && document.value() && document.value()->url.href() == expected;
        };
        // Polls every 2 ms until the window's document shows the URL or kDeadline passes; only
        // then is the call made from that page.
        while (!shows()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the page did not load: " << url;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        auto reply = m_running->backend->invoke(label, command, nlohmann::json::object());
        if (reply.wait_for(shell::test_support::kDeadline) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return false;
        }
        const shell::IpcReply answer = reply.get();
        // A refusal must carry exactly the not-allowed error for this command, so a failure for
        // any other reason still fails the test.
        if (!answer.ok) {
            EXPECT_EQ(answer.value, shell::command_not_allowed_error(command));
        }
        return answer.ok;
    }

    std::optional<RunningApp> m_running;
};

TEST_F(BridgeCapability, CoversTheAppAndEnginePagesOfMainOnly) {
    start(kEngine);
    struct Case {
        const char* label;
        const char* url;
        bool allowed;
    };
    // Only window main is covered, and only for the exact app origin and the exact engine origin:
    // another loopback port, the name localhost, a longer host, plain http to the app host, an
    // outside site and the local start page are all refused, and window side is refused even on
    // the covered origins.
    const Case cases[] = {
        {"main", "https://kelvo.io/scans?id=1", true},
        {"main", "http://127.0.0.1:47001/ui", true},
        {"main", "http://127.0.0.1:47002/ui", false},
        {"main", "http://localhost:47001/ui", false},
        {"main", "https://kelvo.io.evil.example/", false},
        {"main", "http://kelvo.io/", false},
        {"main", "https://example.com/", false},
        {"main", "http://kelvo.localhost/starting.html", false},
        {"side", "https://kelvo.io/scans", false},
        {"side", "http://127.0.0.1:47001/ui", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + " " + c.url);
        EXPECT_EQ(allowed(c.label, c.url), c.allowed);
    }
    // Besides shell_info the capability allows handoff_open; any other command is refused even on
    // a covered page.
    EXPECT_TRUE(allowed("main", "https://kelvo.io/", "handoff_open"));
    EXPECT_FALSE(allowed("main", "https://kelvo.io/", "another_command"));
}

TEST_F(BridgeCapability, WithoutAnEngineOnlyTheAppIsCovered) {
    // With no engine origin the engine's address gets no coverage, while the app stays covered.
    start(std::nullopt);
    EXPECT_TRUE(allowed("main", "https://kelvo.io/"));
    EXPECT_FALSE(allowed("main", "http://127.0.0.1:47001/ui"));
}

TEST(BridgeCapabilityRefused, IsAPanic) {
    shell::AppBuilder builder;
    builder.setup([](shell::AppHandle& app) -> Result<void> {
        add_bridge_capability(app, kApp, std::nullopt);
        return {};
    });
    // A permission store without the host's permissions: the shell cannot resolve them.
    config::ShellContext context = shell::test_support::context_with();
    // The empty store replaces the context's permissions, so the capability's permissions cannot
    // be resolved at setup.
    context.permissions = config::PermissionStore{};
    RunningApp running(std::move(builder), std::move(context));
    try {
        // The refusal is expected to surface from wait_exit as a Panic whose text names the
        // capability in double quotes; a normal return fails the test.
        running.wait_exit();
        ADD_FAILURE() << "the run ended without a panic";
    } catch (const Panic& panic) {
        EXPECT_NE(std::string(panic.what()).find("\"shell-bridge\""), std::string::npos)
            << panic.what();
    }
}

}  // namespace
}  // namespace kelvo::policy
