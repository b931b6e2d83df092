/*
 * Tests Guarded, whose lock() hands back a guard that gives access to the value through -> and *
 * and reports poisoned(). A guard dropped while a panic unwinds poisons the object for good, but
 * later lock() calls still succeed and see what was written. A guard that is dropped normally
 * leaves is_poisoned() false, even when an exception was thrown and caught while it was held or
 * when it is taken inside another exception's unwinding. The last test checks that increments from
 * several threads are all counted.
 */
#include "base/guarded.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/panic.h"

namespace kelvo {
namespace {

TEST(Guarded, LocksAndChangesTheValue) {
    Guarded<std::vector<int>> numbers;
    {
        auto lock = numbers.lock();
        EXPECT_FALSE(lock.poisoned());
        lock->push_back(1);
    }
    EXPECT_EQ(numbers.lock()->size(), 1u);
    EXPECT_FALSE(numbers.is_poisoned());
}

TEST(Guarded, PanicWhileHeldPoisonsForGood) {
    Guarded<std::string> text(std::string("before"));
    // The silent hook keeps the worker's panic from writing a report, and the previous hook is put
    // back once the worker has joined.
    PanicHook previous = set_panic_hook([](const PanicInfo&) {});
    std::thread worker([&] {
        // run_guarded catches the panic so the thread ends normally and join returns; the guard is
        // destroyed during that unwinding, and that is what poisons the object.
        run_guarded([&] {
            auto lock = text.lock();
            *lock = "half";
            panic("failed while holding the lock");
        });
    });
    worker.join();
    set_panic_hook(previous);

    EXPECT_TRUE(text.is_poisoned());
    // Two rounds show that dropping a poisoned guard does not clear the state, and that the
    // half-finished write is kept rather than rolled back.
    for (int i = 0; i < 2; ++i) {
        auto lock = text.lock();  // still locks
        EXPECT_TRUE(lock.poisoned());
        EXPECT_EQ(*lock, "half");
    }
}

TEST(Guarded, ExceptionCaughtBeforeTheGuardEndsDoesNotPoison) {
    Guarded<int> value(1);
    {
        auto lock = value.lock();
        try {
            // The exception is caught inside the guard's scope, so nothing is unwinding when the
            // guard is destroyed.
            throw 1;
        } catch (int) {
        }
        *lock = 2;
    }
    EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, GuardTakenDuringUnrelatedUnwindingIsNotPoisoned) {
    // A destructor that locks while some other exception unwinds must not poison the lock.
    Guarded<int> value(0);
    struct TouchOnDestroy {
        Guarded<int>& target;
        // This destructor runs while the int exception unwinds, yet its guard is created and
        // dropped within that unwinding, so the lock must stay unpoisoned.
        ~TouchOnDestroy() { *target.lock() += 1; }
    };
    try {
        TouchOnDestroy touch{value};
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(value.is_poisoned());
    EXPECT_EQ(*value.lock(), 1);
}

TEST(Guarded, ExcludesOtherThreads) {
    Guarded<long> counter(0);
    std::vector<std::thread> threads;
    // Eight threads each add 10000, so exclusion gives exactly 80000; any lost update would leave
    // the count lower.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                *counter.lock() += 1;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(*counter.lock(), 80000);
}

}  // namespace
}  // namespace kelvo
