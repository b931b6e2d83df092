/*
 * Bounds re-creations with a sliding window of their start times, oldest first. wait drops starts
 * older than the window and says how long until the oldest leaves. started records a start and
 * trims the list to the bound.
 */
#include "shell/recreate_rule.h"

#include <algorithm>
#include <cstddef>

namespace kelvo::shell {

namespace {

// A bound below one is treated as one.
std::size_t most(const RecreateLimits& limits) {
    return static_cast<std::size_t>(std::max(limits.recreations, 1));
}

}  // namespace

std::chrono::milliseconds RecreateRule::wait(TimePoint now) {
    while (!m_started.empty() && now - m_started.front() >= m_limits.window) {
        m_started.pop_front();
    }
    if (m_started.size() < most(m_limits)) {
        return std::chrono::milliseconds(0);
    }
    // For example, with a window of 60 s and starts at 0, 10 and 20 s, the wait at 30 s is 30 s.
    // The result is never under 1 ms.
    return std::max(
        std::chrono::ceil<std::chrono::milliseconds>(m_started.front() + m_limits.window - now),
        std::chrono::milliseconds(1));
}

void RecreateRule::started(TimePoint now) {
    m_started.push_back(now);
    while (m_started.size() > most(m_limits)) {
        m_started.pop_front();
    }
}

}  // namespace kelvo::shell
