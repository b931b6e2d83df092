// The rule by which a backend makes a web view anew after its browser ended, on a clock the test
// moves.
#include "shell/recreate_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;

// The common origin of every time below; the cases give only offsets from it.
const RecreateRule::TimePoint kStart{std::chrono::hours(1)};

// Starts at 0, 1 and 2 s asked at 3 s: the oldest leaves the minute at 60 s, so the wait is 57 s.
// Starts at 0, 30, 40 and 50 s asked at 55 s: only 30, 40 and 50 count, so the wait is 90 − 55 =
// 35 s.
TEST(RecreateRule, ThreeAMinuteAndTheFourthWaitsUntilTheOldestLeavesTheMinute) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> started;  // offsets from the start
        // In microseconds so a case can ask between two milliseconds; 1 µs left is expected as a
        // whole 1 ms.
        std::chrono::microseconds asked;                 // when the next one is asked for
        std::chrono::milliseconds wait;
    };
    const Case cases[] = {
        {"none yet", {}, 0s, 0s},
        {"two so far", {0s, 1s}, 2s, 0s},
        {"three within the minute", {0s, 1s, 2s}, 3s, 57s},
        {"the oldest just inside the minute", {0s, 1s, 2s}, 59999ms, 1ms},
        {"the oldest has left the minute", {0s, 1s, 2s}, 60s, 0s},
        {"a fraction of a millisecond left is a whole one", {0s, 0s, 0s}, 59999999us, 1ms},
        {"only the latest three count", {0s, 30s, 40s, 50s}, 55s, 35s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecreateRule rule;
        for (const auto& at : c.started) {
            rule.started(kStart + at);
        }
        EXPECT_EQ(rule.wait(kStart + c.asked), c.wait);
    }
}

TEST(RecreateRule, ABrowserThatEndsAtEveryStartIsStartedAtMostThreeTimesInAnyMinute) {
    RecreateRule rule;
    std::vector<RecreateRule::TimePoint> starts;
    auto now = kStart;
    for (int i = 0; i < 10; ++i) {
        now += rule.wait(now);
        rule.started(now);
        starts.push_back(now);
        now += 10ms;  // the new browser ends at once
    }
    // The first three do not wait, so they are 10 ms apart; the fourth waits until the first is a
    // minute old.
    EXPECT_EQ(starts[2] - starts[0], 20ms);
    for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
        EXPECT_GE(starts[i + 3] - starts[i], 60s) << i;
        EXPECT_LE(starts[i + 3] - starts[i], 60s + 10ms) << i;
    }
}

TEST(RecreateRule, OtherLimitsAndAtLeastOne) {
    RecreateRule two({10s, 2});
    two.started(kStart);
    EXPECT_EQ(two.wait(kStart + 1s), 0s);
    two.started(kStart + 1s);
    EXPECT_EQ(two.wait(kStart + 2s), 8s);
    // A limit of zero behaves as one: a single start at 0 s makes a request at 4 s wait the
    // remaining 6 s.
    RecreateRule none({10s, 0});
    EXPECT_EQ(none.wait(kStart), 0s);
    none.started(kStart);
    EXPECT_EQ(none.wait(kStart + 4s), 6s);
}

}  // namespace
}  // namespace kelvo::shell
