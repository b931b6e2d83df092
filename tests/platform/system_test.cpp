// The executable's path and the clocks.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/exe_path.h"

namespace kelvo::platform {
namespace {

TEST(ExecutablePath, NamesThisTestProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_TRUE(path->is_absolute());
    // The stem is compared, so a file suffix such as ".exe" on Windows does not matter.
    EXPECT_EQ(path->stem(), "kelvo_platform_tests");
    EXPECT_TRUE(std::filesystem::is_regular_file(*path));
}

TEST(Clocks, WallClockAgreesWithTheStandardClock) {
    const auto ours = wall_clock_since_epoch();
    const auto standard = std::chrono::system_clock::now().time_since_epoch();
    // Both clocks are read one right after the other; five seconds of slack allows for the two
    // reads and any difference in how each clock is kept.
    EXPECT_LT(
        std::chrono::abs(ours - std::chrono::duration_cast<std::chrono::nanoseconds>(standard)),
        std::chrono::seconds(5));
}

TEST(Clocks, MonotonicClockNeverGoesBack) {
    auto previous = monotonic_now();
    // A thousand back-to-back reads; equal readings are allowed, only a step backwards fails.
    for (int i = 0; i < 1000; ++i) {
        auto now = monotonic_now();
        ASSERT_GE(now, previous);
        previous = now;
    }
}

}  // namespace
}  // namespace kelvo::platform
