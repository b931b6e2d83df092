#include "host/worker_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvo::host {
namespace {

using namespace std::chrono_literals;

// Generous: only a broken stop ever waits this long.
constexpr std::chrono::seconds kDeadline{20};

// A one-way signal between a test and a worker.
class Latch {
public:
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool wait() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// The stop cuts every sleep short, whatever its length, and joins the workers within the bound:
// what they held is released by the time it returns.
TEST(WorkerThreads, TheStopCutsTheSleepsShortAndJoinsTheWorkers) {
    WorkerThreads workers;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> seen = held;
    auto asleep = std::make_shared<Latch>();
    for (int i = 0; i < 2; ++i) {
        workers.start([&clock = workers.clock(), held, asleep] {
            asleep->open();
            while (clock.sleep(1h)) {
            }
        });
    }
    held.reset();
    ASSERT_TRUE(asleep->wait());
    workers.stop(kDeadline);
    EXPECT_TRUE(seen.expired());
    // Told to end, the clock's sleeps return at once.
    EXPECT_FALSE(workers.clock().sleep(kDeadline));
}

// A worker still inside a call when the bound is over is left running; the stop returns, the owner
// goes, and the worker still finds its clock (told to end) when the call returns.
TEST(WorkerThreads, AWorkerBusyPastTheBoundIsLeftAndKeepsItsClock) {
    auto release = std::make_shared<Latch>();
    auto ended = std::make_shared<Latch>();
    auto slept = std::make_shared<bool>(true);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> seen = held;
    {
        WorkerThreads workers;
        workers.start([&clock = workers.clock(), release, ended, slept, held] {
            (void)release->wait();
            *slept = clock.sleep(kDeadline);
            ended->open();
        });
        held.reset();
        workers.stop(10ms);
        EXPECT_FALSE(seen.expired()) << "the busy worker was waited for";
    }
    release->open();
    ASSERT_TRUE(ended->wait());
    EXPECT_FALSE(*slept);
}

// Without a stop, the owner's end stops the workers itself.
TEST(WorkerThreads, TheOwnersEndStopsTheWorkers) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> seen = held;
    std::chrono::steady_clock::time_point end_began;
    {
        WorkerThreads workers;
        workers.start([&clock = workers.clock(), held] {
            while (clock.sleep(1h)) {
            }
        });
        held.reset();
        end_began = std::chrono::steady_clock::now();
    }
    // A machine too slow to wake the worker within the bound leaves it to end on its own.
    if (std::chrono::steady_clock::now() - end_began >= worker_stop_bound) {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!seen.expired() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }
    EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace kelvo::host
