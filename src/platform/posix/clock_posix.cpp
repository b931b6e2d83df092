/*
 * Both clocks read clock_gettime and join its seconds and nanoseconds into one nanosecond count;
 * only the clock id differs.
 */
#include <time.h>

#include "platform/clock.h"

namespace kelvo::platform {

namespace {

std::chrono::nanoseconds read_clock(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    // For example, 2 s and 500 ns give 2000000500 ns.
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds wall_clock_since_epoch() {
    return read_clock(CLOCK_REALTIME);
}

std::chrono::nanoseconds monotonic_now() {
    return read_clock(CLOCK_MONOTONIC);
}

}  // namespace kelvo::platform
