// The launch link, the deep-link handler and the scheme registration at the end of setup.
#include "host/deep_link_setup.h"

#include <gtest/gtest.h>

#include "host/run_state.h"
#include "shell/deep_link.h"
#include "tests/host/app_support.h"

namespace kelvo::host {
namespace {

using test_support::host_context;
using test_support::RunningApp;
using test_support::wait_for_url;

// A headless host started with `arguments`, whose setup registers a `ShellState` and then runs
// `take_launch_deep_link` and `install_deep_link_handler`, in this order, as the host's does.
struct LaunchedHost {
    // `arguments` become the facility's command-line arguments, as if the host had been launched
    // with them; ShellState gets the app origin and no scanner origin.
    explicit LaunchedHost(std::vector<std::string> arguments, bool poison = false) {
        shell::DeepLinkOptions options;
        options.arguments = std::move(arguments);
        facility = std::make_shared<shell::DeepLinkFacility>(options);
        state = std::make_shared<ShellState>("https://kelvo.io", std::nullopt);
        shell::AppBuilder builder;
        // The closure captures `this`, so `state` and `facility` must be set before the builder
        // runs setup.
        builder.facility(facility).setup([this, poison](shell::AppHandle& app) -> Result<void> {
            app.manage(state);
            // Hidden, to see that nothing brings it forward.
            (void)app.get_window("main")->hide();
            // Throws while the pending-target lock is held, so take_launch_deep_link meets a lock
            // that was left by a failure.
            if (poison) {
                try {
                    auto lock = state->pending_target.lock();
                    throw std::runtime_error("failed while holding it");
                } catch (const std::runtime_error&) {
                }
            }
            // The launch link is taken before the handler is installed, in the host's own order.
            take_launch_deep_link(app);
            install_deep_link_handler(app);
            return {};
        });
        running = std::make_unique<RunningApp>(std::move(builder), host_context());
    }

    // Reads the parked target under its lock.
    std::optional<std::string> pending() { return *state->pending_target.lock(); }

    std::shared_ptr<shell::DeepLinkFacility> facility;
    std::shared_ptr<ShellState> state;
    std::unique_ptr<RunningApp> running;
};

TEST(LaunchDeepLink, ParksTheMappedLaunchLinkWithoutTouchingTheWindow) {
    LaunchedHost host({"/opt/kelvo/kelvo", "kelvo://open?path=/scans?id=3"});
    EXPECT_EQ(host.pending(), "https://kelvo.io/scans?id=3");
    // The window stays hidden on its first page; the navigation watcher opens the target later.
    EXPECT_TRUE(wait_for_url(*host.running, "main",
                             host.running->app().local_page_origin() + "/starting.html"));
    EXPECT_FALSE(host.running->app().get_window("main")->is_visible().value());
}

TEST(LaunchDeepLink, ParksNothingForNoLinkALinkThatMapsToNothingOrAPoisonedLock) {
    // Each case must leave nothing parked: no link, two links, a host other than "open", a
    // repeated path parameter, a scheme other than kelvo, or a poisoned lock.
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool poison = false;
    } cases[] = {
        {"no argument", {"/opt/kelvo/kelvo"}},
        {"two links", {"/opt/kelvo/kelvo", "kelvo://open?path=/a", "kelvo://open?path=/b"}},
        {"another host", {"/opt/kelvo/kelvo", "kelvo://close?path=/a"}},
        {"two paths", {"/opt/kelvo/kelvo", "kelvo://open?path=/a&path=/b"}},
        {"another scheme", {"/opt/kelvo/kelvo", "https://kelvo.io/?path=/a"}},
        {"poisoned", {"/opt/kelvo/kelvo", "kelvo://open?path=/a"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchedHost host(c.arguments, c.poison);
        EXPECT_EQ(*host.state->pending_target.lock(), std::nullopt);
    }
}

TEST(LaunchDeepLink, LaterLinksGoToTheInstalledHandler) {
    LaunchedHost host({"/opt/kelvo/kelvo"});
    auto& running = *host.running;
    const std::string start = running.app().local_page_origin() + "/starting.html";
    ASSERT_TRUE(wait_for_url(running, "main", start));
    // The facility is called on the main thread, where the installed handler runs, and returns
    // whether a handler took the link.
    bool handled = running.backend
                       ->on_main<bool>([&]() -> Result<bool> {
                           return host.facility->handle_cli_arguments(
                               {"/opt/kelvo/kelvo", "kelvo://open?path=/later"});
                       })
                       .value();
    EXPECT_TRUE(handled);
    EXPECT_EQ(host.pending(), "https://kelvo.io/later");
}

}  // namespace
}  // namespace kelvo::host
