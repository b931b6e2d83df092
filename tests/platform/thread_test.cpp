/*
 * Checks the platform thread helpers: a body given a large stack can use most of it, a panic
 * inside a spawned thread reaches the installed panic hook once and ends only that thread, and a
 * stack size that cannot be allocated makes spawning throw a Panic whose message names the
 * failure.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/panic.h"

namespace kelvo::platform {
namespace {

TEST(Thread, RunsBodyWithLargeStack) {
    // 8 MiB of stack: a body that uses several MiB of it must run.
    std::atomic<long> sum{0};
    auto t = start_thread(8 * 1024 * 1024, [&] {
        // Touching one byte per 4096-byte page makes the thread's stack back all 6 MiB of the
        // array; volatile stops the writes and reads from being optimised away.
        volatile char big[6 * 1024 * 1024];
        for (std::size_t i = 0; i < sizeof(big); i += 4096) {
            big[i] = 1;
        }
        long s = 0;
        for (std::size_t i = 0; i < sizeof(big); i += 4096) {
            s += big[i];
        }
        sum = s;
    });
    ASSERT_TRUE(t.ok()) << t.error();
    t->join();
    // 6 MiB / 4096 = 1536 pages, each read back as 1.
    EXPECT_EQ(sum.load(), 6 * 1024 * 1024 / 4096);
}

TEST(Thread, PanicEndsOnlyThatThread) {
    std::vector<PanicInfo> seen;
    PanicHook previous = set_panic_hook([&](const PanicInfo& info) { seen.push_back(info); });
    auto t = spawn_thread(0, [] { panic("worker"); });
    t.join();
    set_panic_hook(previous);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(*seen[0].message, "worker");
}

TEST(Thread, ImpossibleStackSizeIsAPanicWithTheSystemError) {
    // A stack larger than the address space cannot be created.
    const std::size_t absurd = ~std::size_t{0} - 4095;
    try {
        auto t = spawn_thread(absurd, [] {});
        t.join();
        FAIL() << "a thread with an absurd stack was created";
    } catch (const Panic& p) {
        EXPECT_EQ(p.message().rfind("unable to create thread with ", 0), 0u) << p.message();
        EXPECT_NE(p.message().find(" stack: "), std::string::npos);
    }
}

}  // namespace
}  // namespace kelvo::platform
