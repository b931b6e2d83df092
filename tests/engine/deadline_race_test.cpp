// The runner that gives deadline-racing cases another attempt: only an attempt whose precondition
// held can fail the test. (The runner catches results on every thread, so the checks of what it
// lets through catch them on every thread too.)
#include "deadline_race.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kelvo::fixtures {
namespace {

using namespace std::chrono_literals;

TEST(RunAgainWhenTooSlow, SetsAsideTheFailuresOfAttemptsThatWereTooSlow) {
    std::vector<int> attempts;
    // Attempts 1 and 2 mark themselves too slow before failing, so their failures are set aside;
    // attempt 3 is in time and passes, which ends the runs.
    run_again_when_too_slow([&](Attempt& attempt) {
        attempts.push_back(attempt.number());
        if (attempt.number() < 3) {
            attempt.too_slow("the deadline passed first");
            ADD_FAILURE() << "a failure of a too-slow attempt";
        }
    });
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
}

TEST(RunAgainWhenTooSlow, KeepsTheFailuresOfAnAttemptInTime) {
    int attempts = 0;
    // An attempt that never calls too_slow judges the test: its failure comes through, and no
    // second attempt is made.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(run_again_when_too_slow([&](Attempt&) {
                                               ++attempts;
                                               ADD_FAILURE() << "a real failure";
                                           }),
                                           "a real failure");
    EXPECT_EQ(attempts, 1);
}

TEST(RunAgainWhenTooSlow, KeepsAFatalFailureFromAnotherThread) {
    // A fatal failure on a thread the attempt starts still counts, so the check catches failures
    // on every thread.
    EXPECT_FATAL_FAILURE_ON_ALL_THREADS(
        run_again_when_too_slow(
            [](Attempt&) { std::thread([] { FAIL() << "failed on a thread"; }).join(); }),
        "failed on a thread");
}

TEST(RunAgainWhenTooSlow, AnAttemptInTimeAfterTooSlowOnesDecides) {
    int attempts = 0;
    // Attempt 1's failure is set aside, and attempt 2, in time, decides; only its own failure must
    // come through.
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(run_again_when_too_slow([&](Attempt& attempt) {
                                               ++attempts;
                                               if (attempt.number() == 1) {
                                                   attempt.too_slow("too slow");
                                                   ADD_FAILURE() << "set aside";
                                                   return;
                                               }
                                               ADD_FAILURE() << "the second attempt's own";
                                           }),
                                           "the second attempt's own");
    EXPECT_EQ(attempts, 2);
}

TEST(RunAgainWhenTooSlow, FailsSayingWhyWhenNoAttemptCouldJudge) {
    // The checked statement may use no local variable.
    static int attempts = 0;
    // The limit of 2 attempts is used up by too-slow attempts, so the runner fails with the count
    // and the last attempt's reason.
    EXPECT_FATAL_FAILURE_ON_ALL_THREADS(run_again_when_too_slow(
                                            [](Attempt& attempt) {
                                                ++attempts;
                                                attempt.too_slow("the deadline passed first");
                                            },
                                            2),
                                        "too slow for it in 2 attempts; the last: the deadline "
                                        "passed first");
    EXPECT_EQ(attempts, 2);
}

TEST(StallWatch, NotesAMachineThatWokeTooLateOnly) {
    StallWatch stalls;
    // After a 200 ms sleep, an allowance of 24 h is not exceeded, while one of -1 ms always is,
    // and the reason then reports how many ms late.
    std::this_thread::sleep_for(200ms);
    Attempt quick(1);
    stalls.too_slow_beyond(quick, 24h);
    EXPECT_FALSE(quick.was_too_slow());
    Attempt strict(1);
    stalls.too_slow_beyond(strict, -1ms);
    EXPECT_TRUE(strict.was_too_slow());
    EXPECT_NE(strict.why().find("ms late"), std::string::npos) << strict.why();
}

}  // namespace
}  // namespace kelvo::fixtures
