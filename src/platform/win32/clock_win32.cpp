#include <windows.h>

#include <cstdint>
#include <limits>

#include "platform/clock.h"

namespace kelvo::platform {

std::chrono::nanoseconds wall_clock_since_epoch() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    // FILETIME counts 100 ns ticks since 1601-01-01; 1970-01-01 is this many ticks later.
    constexpr std::int64_t kTicksTo1970 = 116444736000000000;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const std::int64_t since_1970 = static_cast<std::int64_t>(ticks) - kTicksTo1970;
    // Nanoseconds in 64 bits reach about 292 years either side of 1970; a FILETIME reaches
    // further, so the result saturates.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 100;
    if (ticks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        since_1970 > kLimit) {
        return std::chrono::nanoseconds::max();
    }
    if (since_1970 < -kLimit) {
        return std::chrono::nanoseconds::min();
    }
    return std::chrono::nanoseconds(since_1970 * 100);
}

std::chrono::nanoseconds monotonic_now() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    // Whole seconds and the rest apart, so that the product never overflows.
    const std::int64_t count = counter.QuadPart;
    return std::chrono::seconds(count / frequency) +
           std::chrono::nanoseconds((count % frequency) * 1000000000 / frequency);
}

}  // namespace kelvo::platform
