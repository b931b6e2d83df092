// The clock and the sleep of the host's worker threads.
//
// The engine watchdog, the tray status poller and the navigation watcher read time and pause only
// through a `WorkerClock`, so that a test can drive their time step by step and check each of
// their boundaries exactly; the program uses `system_worker_clock`.
#pragma once

#include <chrono>

namespace kelvo::host {

class WorkerClock {
public:
    virtual ~WorkerClock() = default;
    // A monotonic reading from an unspecified start; only differences mean anything.
    virtual std::chrono::nanoseconds now() = 0;
    // Blocks the calling thread for `duration`.
    virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

// The system's monotonic clock and a real sleep. Stateless; any thread.
WorkerClock& system_worker_clock();

// The time from `since` to `now`, never below zero.
inline std::chrono::nanoseconds elapsed_since(std::chrono::nanoseconds since,
                                              std::chrono::nanoseconds now) {
    return now > since ? now - since : std::chrono::nanoseconds{0};
}

}  // namespace kelvo::host
