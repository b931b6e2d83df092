#include "shell/opener_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;

// A budget on a clock that moves only when the test moves it.
class OpenerBudgetTest : public ::testing::Test {
protected:
    // How many of `count` starts asked for at once the budget grants.
    int granted(int count) {
        int taken = 0;
        for (int i = 0; i < count; ++i) {
            taken += m_budget.take() ? 1 : 0;
        }
        return taken;
    }

    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
    OpenerBudget m_budget{[this] { return m_now; }};
};

TEST_F(OpenerBudgetTest, ABurstThenOneASecond) {
    EXPECT_EQ(granted(50), 5);
    m_now += 999ms;
    EXPECT_EQ(granted(5), 0);
    m_now += 1ms;
    EXPECT_EQ(granted(5), 1);
    // Time between the seconds is not lost: 1.5 s and 0.5 s more give one each.
    m_now += 1500ms;
    EXPECT_EQ(granted(5), 1);
    m_now += 500ms;
    EXPECT_EQ(granted(5), 1);
    m_now += 3s;
    EXPECT_EQ(granted(5), 3);
}

TEST_F(OpenerBudgetTest, AnIdleBudgetHoldsNoMoreThanTheBurst) {
    EXPECT_EQ(granted(2), 2);
    EXPECT_EQ(m_budget.left(), 3);
    m_now += 1h;
    EXPECT_EQ(m_budget.left(), 5);
    EXPECT_EQ(granted(50), 5);
    // A full budget gains nothing while it waits: the next start comes a second after the first
    // one taken from it.
    m_now += 1h;
    EXPECT_TRUE(m_budget.take());
    m_now += 900ms;
    EXPECT_EQ(granted(50), 4);
    m_now += 100ms;
    EXPECT_EQ(granted(50), 1);
}

TEST_F(OpenerBudgetTest, APersonClickingLinksIsNeverRefused) {
    // A quick run of five clicks, then a click every 1.2 s for ten minutes, then another run.
    EXPECT_EQ(granted(5), 5);
    for (int i = 0; i < 500; ++i) {
        m_now += 1200ms;
        ASSERT_TRUE(m_budget.take()) << "click " << i;
    }
    m_now += 10s;
    EXPECT_EQ(granted(5), 5);
}

TEST_F(OpenerBudgetTest, ThreadsShareOneBudget) {
    std::atomic<int> taken = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                taken += m_budget.take() ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(taken, 5);
}

}  // namespace
}  // namespace kelvo::shell
