// A worker clock that a test drives: time moves only when the worker sleeps (by exactly the
// sleep's length) or when the test moves it, so each boundary of a worker's timing can be met
// exactly and nothing waits in real time. `stop` cuts the sleeps short as the workers' stop does.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "host/worker_clock.h"

namespace kelvo::host::test_support {

class SteppingClock final : public WorkerClock {
public:
    // Any fixed start; only differences mean anything.
    static constexpr std::chrono::nanoseconds kStart = std::chrono::seconds(1000);

    std::chrono::nanoseconds now() override {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    // Moves time on by `duration` at once, then calls `on_sleep` (outside the lock). False once
    // `stop` was called (before the sleep or from `on_sleep`).
    bool sleep(std::chrono::nanoseconds duration) override {
        {
            std::lock_guard lock(m_mutex);
            m_now += duration;
            m_sleeps.push_back(duration);
        }
        if (on_sleep) {
            on_sleep();
        }
        std::lock_guard lock(m_mutex);
        return !m_stopped;
    }

    // Tells the worker to end: the sleep under way (when called from `on_sleep`) and every later
    // one return false.
    void stop() {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }

    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(m_mutex);
        m_now += duration;
    }
    void set(std::chrono::nanoseconds reading) {
        std::lock_guard lock(m_mutex);
        m_now = reading;
    }
    // The time since `kStart`.
    std::chrono::nanoseconds elapsed() { return now() - kStart; }

    std::vector<std::chrono::nanoseconds> sleeps() {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

    // Called after each sleep, on the sleeping thread.
    std::function<void()> on_sleep;

private:
    std::mutex m_mutex;
    std::chrono::nanoseconds m_now = kStart;
    std::vector<std::chrono::nanoseconds> m_sleeps;
    bool m_stopped = false;
};

}  // namespace kelvo::host::test_support
