// Deep links and a second launch with the host as real processes: kelvo-headless with the
// stand-in engine, and a loopback app server of the test's own.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_process.h"
#include "loopback_server.h"
#include "platform/fs.h"

namespace kelvo::fixtures {
namespace {

// The web app: every request gets a small page; the request lines are kept.
class AppServer {
public:
    AppServer()
        : m_server({"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n"
                    "Connection: close\r\n\r\n<html></html>"}) {}

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }

    // The request lines so far ("GET /scans?id=3 HTTP/1.1").
    std::vector<std::string> request_lines() {
        std::vector<std::string> lines;
        for (const std::string& request : m_server.requests()) {
            lines.push_back(request.substr(0, request.find("\r\n")));
        }
        return lines;
    }

    bool saw(const std::string& line) {
        return wait_until(
            [&] {
                for (const auto& seen : request_lines()) {
                    if (seen == line) {
                        return true;
                    }
                }
                return false;
            },
            kProcessDeadline);
    }

private:
    LoopbackServer m_server;
};

// A host installed and started against `app`, its setup finished.
void start_host(HostRun& run, AppServer& app, std::vector<std::string> arguments = {}) {
    run.set_variable("KELVO_PUBLIC_APP_URL", app.origin());
    run.start(std::move(arguments));
    ASSERT_TRUE(run.wait_for_log_line("sidecar ")) << run.host_log_text();
    // The last step of setup before the threads: the scheme's registration.
    ASSERT_TRUE(wait_until(
        [&] {
            return std::filesystem::exists(run.root() / "data" / "applications" /
                                           "io.kelvo.app.url-handler.desktop");
        },
        kProcessDeadline));
}

TEST(DeepLinkProcess, ASecondLaunchHandsItsLinkOverAndTheFirstOpensTheAppPage) {
    AppServer app;
    HostRun run;
    start_host(run, app);
    auto status = run.second_launch({"kelvo://open?path=/scans?id=3"});
    ASSERT_TRUE(status.has_value()) << "the second launch did not end";
    EXPECT_EQ(status->code, std::optional<int>(0));
    EXPECT_TRUE(app.saw("GET /scans?id=3 HTTP/1.1"))
        << ::testing::PrintToString(app.request_lines());
    // The first host runs on.
    EXPECT_FALSE(run.wait_exit(std::chrono::milliseconds(200)).has_value());
}

TEST(DeepLinkProcess, ALaunchLinkIsOpenedOnceTheAppIsReached) {
    AppServer app;
    HostRun run;
    start_host(run, app, {"kelvo://open?path=/scans?id=3"});
    EXPECT_TRUE(app.saw("GET /scans?id=3 HTTP/1.1"))
        << ::testing::PrintToString(app.request_lines());
}

TEST(DeepLinkProcess, LinksThatMapToNothingAndOtherArgumentsAreDropped) {
    AppServer app;
    HostRun run;
    start_host(run, app);
    const std::vector<std::vector<std::string>> launches = {
        {"kelvo://open?path=scans"},
        {"kelvo://open?path=/a&path=/b"},
        {"kelvo://close?path=/closed"},
        {"https://kelvo.io/?path=/other"},
        {"kelvo://open?path=/one", "kelvo://open?path=/two"},
        {},
    };
    for (const auto& arguments : launches) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        auto status = run.second_launch(arguments);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(status->code, std::optional<int>(0));
    }
    // A good link after them: once its page is asked for, every launch before it was handled.
    ASSERT_EQ(run.second_launch({"kelvo://open?path=/marker"})->code, std::optional<int>(0));
    ASSERT_TRUE(app.saw("GET /marker HTTP/1.1"));
    for (const auto& line : app.request_lines()) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line == "GET /marker HTTP/1.1" || line == "GET / HTTP/1.1" ||
                    line == "HEAD / HTTP/1.1");
    }
}

// Without XDG_RUNTIME_DIR (ssh, su, cron) the hand-over's folder goes in the shared temporary
// folder, where another user may have made one of that name first. The host refuses it and uses
// one in the user's own cache folder instead; a second launch finds the first there.
TEST(DeepLinkProcess, AFolderAnotherUserTookFirstNeitherStopsTheHostNorTheHandOver) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a folder that belongs to another user needs root";
    }
    AppServer app;
    HostRun run;
    run.remove_variable("XDG_RUNTIME_DIR");
    const auto squatted = run.root() / "tmp" / ("io.kelvo.app-" + std::to_string(::geteuid()));
    std::filesystem::create_directory(squatted);
    std::filesystem::permissions(squatted, std::filesystem::perms::owner_all);
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);

    start_host(run, app);
    EXPECT_EQ(run.host_log_text().find("build failed"), std::string::npos) << run.host_log_text();
    EXPECT_TRUE(
        std::filesystem::exists(run.root() / "cache" / "io.kelvo.app-runtime" / "instance.sock"));
    auto status = run.second_launch({"kelvo://open?path=/scans?id=3"});
    ASSERT_TRUE(status.has_value()) << "the second launch did not end";
    EXPECT_EQ(status->code, std::optional<int>(0));
    EXPECT_TRUE(app.saw("GET /scans?id=3 HTTP/1.1"))
        << ::testing::PrintToString(app.request_lines());
    // The first host runs on, and the other user's folder is left as it was.
    EXPECT_FALSE(run.wait_exit(std::chrono::milliseconds(200)).has_value());
    EXPECT_TRUE(std::filesystem::is_empty(squatted));
}

}  // namespace
}  // namespace kelvo::fixtures
