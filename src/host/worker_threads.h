// The host's worker threads and their end.
//
// Setup starts the navigation watcher, the engine watchdog and the tray status poller here. Each
// runs on a thread of its own and reads time and pauses through `clock()`. At the run's exit
// `stop` tells them to end, which cuts every sleep short, and waits for them a short while: a
// worker still inside a call when the wait is over is left to end on its own, and keeps alive
// what it uses (its state, the clock) until it does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "host/worker_clock.h"
#include "platform/thread.h"

namespace kelvo::host {

// How long the exit waits for the workers once they were told to end.
inline constexpr std::chrono::seconds worker_stop_bound{1};

// Not for use from several threads at once: setup starts the workers and the exit stops them,
// both on the main thread.
class WorkerThreads {
public:
    WorkerThreads();
    // Stops the workers that are still running (see `stop`).
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // The system's monotonic clock; once `stop` was called its sleeps end at once and return
    // false. It lives as long as the last worker.
    WorkerClock& clock();

    // Runs `body` on a thread of its own with the default stack; what `body` holds is released on
    // that thread when it returns. A thread that cannot be created is a panic.
    void start(std::function<void()> body);

    // Tells the workers to end and waits until every one has ended or `bound` has passed; those
    // that ended are joined, the others left running. Any thread but a worker's own; a later call
    // finds nothing left to wait for.
    void stop(std::chrono::nanoseconds bound = worker_stop_bound);

private:
    struct Shared;
    struct Worker;
    std::shared_ptr<Shared> m_shared;
    std::vector<Worker> m_workers;
};

}  // namespace kelvo::host
