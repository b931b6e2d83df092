// How often a backend makes a web view anew after its browser process ended. A browser that ends
// right after every start (a broken runtime, a GPU fault) would otherwise be started back to back
// for ever, each round leaving a crash dump and a log line: as page reloads are (reload_rule.h),
// re-creations are bounded to `Limits::recreations` within `Limits::window`, and one asked for
// beyond that waits until the oldest of them leaves the window. Kept free of any engine and clock
// so that it is tested alone.
#pragma once

#include <chrono>
#include <deque>

namespace kelvo::shell {

struct RecreateLimits {
    std::chrono::milliseconds window{std::chrono::minutes(1)};
    // At least one.
    int recreations = 3;
};

class RecreateRule {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Limits = RecreateLimits;

    explicit RecreateRule(Limits limits = {}) : m_limits(limits) {}

    const Limits& limits() const { return m_limits; }

    // How long a re-creation asked for at `now` waits: zero when it may start at once, else until
    // the oldest of the last `Limits::recreations` leaves the window (rounded up).
    std::chrono::milliseconds wait(TimePoint now);
    // A re-creation started at `now`.
    void started(TimePoint now);

private:
    Limits m_limits;
    // The latest re-creations, at most `Limits::recreations` of them, oldest first.
    std::deque<TimePoint> m_started;
};

}  // namespace kelvo::shell
