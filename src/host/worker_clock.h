// The clock and the sleep of the host's worker threads.
//
// The engine watchdog, the tray status poller and the navigation watcher read time and pause only
// through a `WorkerClock`, so that a test can drive their time step by step and check each of
// their boundaries exactly; the program uses the clock of its `WorkerThreads` (worker_threads.h),
// whose sleeps end early once the workers are told to end.
#pragma once

#include <chrono>

namespace kelvo::host {

class WorkerClock {
public:
    virtual ~WorkerClock() = default;
    // A monotonic reading from an unspecified start; only differences mean anything.
    virtual std::chrono::nanoseconds now() = 0;
    // Blocks the calling thread for `duration`, or less when the workers are told to end. False
    // when they were (at once when that was before the call): the worker then ends.
    virtual bool sleep(std::chrono::nanoseconds duration) = 0;
};

// The system's monotonic clock and a real sleep that is never cut short. Stateless; any thread.
WorkerClock& system_worker_clock();

// The time from `since` to `now`, never below zero.
inline std::chrono::nanoseconds elapsed_since(std::chrono::nanoseconds since,
                                              std::chrono::nanoseconds now) {
    return now > since ? now - since : std::chrono::nanoseconds{0};
}

}  // namespace kelvo::host
