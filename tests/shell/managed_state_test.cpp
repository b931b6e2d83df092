/*
 * Tests ManagedState, which holds at most one shared value per type. manage registers a shared_ptr
 * only when no value of that type is held yet, and returns false and drops the value otherwise.
 * get<T> returns the registered pointer itself, or null, and clear releases everything. The tests
 * also register from several threads at once, and check that a refused value may look up the state
 * while it is destroyed.
 */
#include "shell/managed_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::shell {
namespace {

struct Counter {
    int value = 0;
};

// Sets the given bool when destroyed, so a test can see when the last owner lets go.
struct Flag {
    explicit Flag(bool* destroyed) : m_destroyed(destroyed) {}
    ~Flag() { *m_destroyed = true; }
    bool* m_destroyed;
};

TEST(ManagedState, FirstRegistrationWinsAndTheSecondValueIsDropped) {
    ManagedState state;
    auto first = std::make_shared<Counter>(Counter{1});
    EXPECT_TRUE(state.manage(first));

    bool dropped = false;
    {
        auto second = std::make_shared<Flag>(&dropped);
        EXPECT_TRUE(state.manage(second));
        // The refused value's only other owner is a temporary, so the flag shows whether the state
        // kept a copy.
        bool refused_dropped = false;
        EXPECT_FALSE(state.manage(std::make_shared<Flag>(&refused_dropped)));
        EXPECT_TRUE(refused_dropped) << "a refused value must not be kept";
    }
    // second has left scope, but the state's copy keeps the Flag alive.
    EXPECT_FALSE(dropped) << "the registered value lives as long as the state";

    // A Counter is already held, so a second Counter is refused whatever its value.
    EXPECT_FALSE(state.manage(std::make_shared<Counter>(Counter{2})));
    EXPECT_EQ(state.get<Counter>(), first);
    EXPECT_EQ(state.get<Counter>()->value, 1);

    // clear releases the Flag, its last owner, and removes the Counter from lookups.
    state.clear();
    EXPECT_TRUE(dropped);
    EXPECT_EQ(state.get<Counter>(), nullptr);
}

TEST(ManagedState, LookupsFindNothingForUnregisteredTypes) {
    ManagedState state;
    EXPECT_EQ(state.get<Counter>(), nullptr);
    // Holding a std::string does not make a Counter findable: lookups go by exact type.
    EXPECT_TRUE(state.manage(std::make_shared<std::string>("text")));
    EXPECT_EQ(state.get<Counter>(), nullptr);
    // A shared reference registered as such is found as the same object.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    EXPECT_TRUE(state.manage(flag));
    EXPECT_EQ(state.get<std::atomic<bool>>(), flag);
    // An empty shared_ptr is refused even though no Counter is held.
    EXPECT_FALSE(state.manage(std::shared_ptr<Counter>()));
}

TEST(ManagedState, ConcurrentRegistrationsKeepExactlyOne) {
    ManagedState state;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is copied into each thread, so the eight candidates differ and only one may win.
        threads.emplace_back([&, i] {
            if (state.manage(std::make_shared<Counter>(Counter{i}))) {
                ++accepted;
            }
            // Whether its own value was accepted or refused, each thread must then find some
            // Counter.
            EXPECT_NE(state.get<Counter>(), nullptr);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(accepted.load(), 1);
}

TEST(ManagedState, ARefusedValueMayUseTheStateWhileItIsDropped) {
    // The refused value's destructor looks up the state: it must not run under the state's lock.
    ManagedState state;
    struct LooksUp {
        ManagedState* state;
        ~LooksUp() { (void)state->get<Counter>(); }
    };
    EXPECT_TRUE(state.manage(std::make_shared<LooksUp>(LooksUp{&state})));
    // The refused LooksUp is destroyed during or right after this call; the test hangs if its
    // lookup waits on a lock that manage still holds.
    EXPECT_FALSE(state.manage(std::make_shared<LooksUp>(LooksUp{&state})));
    // clear destroys the registered LooksUp as well, and its destructor also calls get.
    state.clear();
}

}  // namespace
}  // namespace kelvo::shell
