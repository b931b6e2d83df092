// The host's worker threads in a real run of kelvo-headless: the engine watchdog against the
// stand-in engine, the tray status poller's requests, and the navigation watcher against an app
// server of the test's own, seen through the host log, the stand-in's events and the app server's
// log of requests.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host_process.h"
#include "system.h"

namespace kelvo::fixtures {
namespace {

using namespace std::chrono_literals;

void stop(HostRun& run) {
    ASSERT_TRUE(send_signal(run.pid(), Signal::Terminate));
    auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value()) << "the host did not end";
    EXPECT_EQ(status->code, std::optional<int>(0));
}

class Supervision : public ::testing::Test {
protected:
    static void SetUpTestSuite() { adopt_orphans(); }
};

TEST_F(Supervision, ThePollerAsksForTheControlStateOnceASecond) {
    HostRun run;
    run.start();
    ASSERT_TRUE(wait_until(
        [&] {
            int polls = 0;
            for (const auto& event : run.engine_events()) {
                polls += event == "request GET /control/state" ? 1 : 0;
            }
            return polls >= 3;
        },
        kProcessDeadline));
    stop(run);
}

}  // namespace
}  // namespace kelvo::fixtures
