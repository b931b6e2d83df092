// The system's clocks.
#pragma once

#include <chrono>

namespace kelvo::platform {

// Time since 1970-01-01 00:00:00 UTC by the system's wall clock at its finest resolution;
// negative when the clock is set before 1970. It follows changes of the system time.
// POSIX: clock_gettime(CLOCK_REALTIME). Windows: GetSystemTimePreciseAsFileTime, saturating at
// the limits of the result (a FILETIME reaches beyond them).
std::chrono::nanoseconds wall_clock_since_epoch();

// A clock that never goes back, from an unspecified start; only differences mean anything.
// POSIX: clock_gettime(CLOCK_MONOTONIC). Windows: QueryPerformanceCounter.
std::chrono::nanoseconds monotonic_now();

}  // namespace kelvo::platform
