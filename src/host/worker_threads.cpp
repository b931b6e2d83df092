#include "host/worker_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/clock.h"

namespace kelvo::host {

// What the workers share with their owner, kept alive by each of them.
struct WorkerThreads::Shared final : WorkerClock {
    std::chrono::nanoseconds now() override { return platform::monotonic_now(); }

    bool sleep(std::chrono::nanoseconds duration) override {
        std::unique_lock lock(mutex);
        return !changed.wait_for(lock, duration, [this] { return stopping; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
};

struct WorkerThreads::Worker {
    platform::Thread thread;
    // Set, under the shared lock, once the body has returned and its state was released.
    std::shared_ptr<bool> ended;
};

WorkerThreads::WorkerThreads() : m_shared(std::make_shared<Shared>()) {}

WorkerThreads::~WorkerThreads() {
    stop();
}

WorkerClock& WorkerThreads::clock() {
    return *m_shared;
}

void WorkerThreads::start(std::function<void()> body) {
    auto ended = std::make_shared<bool>(false);
    platform::Thread thread =
        platform::spawn_thread(0, [shared = m_shared, ended, body = std::move(body)]() mutable {
            // Runs when the body returns or throws: what it holds goes first, then it counts as
            // ended.
            struct Release {
                Shared& shared;
                bool& ended;
                std::function<void()>& body;
                ~Release() {
                    body = nullptr;
                    std::lock_guard lock(shared.mutex);
                    ended = true;
                    shared.changed.notify_all();
                }
            } release{*shared, *ended, body};
            body();
        });
    m_workers.push_back(Worker{std::move(thread), std::move(ended)});
}

void WorkerThreads::stop(std::chrono::nanoseconds bound) {
    std::vector<Worker> workers = std::exchange(m_workers, {});
    std::vector<Worker> ended;
    {
        std::unique_lock lock(m_shared->mutex);
        m_shared->stopping = true;
        m_shared->changed.notify_all();
        m_shared->changed.wait_for(lock, bound, [&] {
            return std::all_of(workers.begin(), workers.end(),
                               [](const Worker& worker) { return *worker.ended; });
        });
        for (Worker& worker : workers) {
            if (*worker.ended) {
                ended.push_back(std::move(worker));
            }
        }
    }
    // Past their last use of anything shared: the joins wait only for the threads' own ends.
    for (Worker& worker : ended) {
        worker.thread.join();
    }
    // Dropping the others lets them go.
}

}  // namespace kelvo::host
