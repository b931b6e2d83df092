#include "host/worker_clock.h"

#include <thread>

#include "platform/clock.h"

namespace kelvo::host {

namespace {

class SystemWorkerClock final : public WorkerClock {
public:
    std::chrono::nanoseconds now() override { return platform::monotonic_now(); }
    bool sleep(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
        return true;
    }
};

}  // namespace

WorkerClock& system_worker_clock() {
    // Never destroyed: a thread that uses it may still run while the process's static destructors
    // run.
    static SystemWorkerClock* clock = new SystemWorkerClock;
    return *clock;
}

}  // namespace kelvo::host
