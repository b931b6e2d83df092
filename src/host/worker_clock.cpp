#include "host/worker_clock.h"

#include <thread>

#include "platform/clock.h"

namespace kelvo::host {

namespace {

class SystemWorkerClock final : public WorkerClock {
public:
    std::chrono::nanoseconds now() override { return platform::monotonic_now(); }
    void sleep(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

WorkerClock& system_worker_clock() {
    // Never destroyed: the worker threads are not joined and may still tick while the process's
    // static destructors run.
    static SystemWorkerClock* clock = new SystemWorkerClock;
    return *clock;
}

}  // namespace kelvo::host
