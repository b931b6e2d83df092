#include <signal.h>

#include <atomic>
#include <mutex>

#include "platform/termination.h"

namespace kelvo::platform {

namespace {

// Lock-free, which a signal handler may use.
std::atomic<bool> g_requested{false};

extern "C" void record_termination_request(int) {
    g_requested.store(true);
}

}  // namespace

void hold_early_termination_requests() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = record_termination_request;
        sigemptyset(&action.sa_mask);
        // A request must not make a file or socket call of the start fail on its way.
        action.sa_flags = SA_RESTART;
        for (int number : {SIGINT, SIGTERM, SIGHUP}) {
            sigaction(number, &action, nullptr);
        }
    });
}

bool take_early_termination_request() {
    return g_requested.exchange(false);
}

}  // namespace kelvo::platform
