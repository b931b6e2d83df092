#include "shell/opener_budget.h"

#include <utility>

namespace kelvo::shell {

OpenerBudget::OpenerBudget(Clock clock) : m_clock(std::move(clock)), m_refilled(m_clock()) {}

void OpenerBudget::regain(std::chrono::steady_clock::time_point now) {
    if (m_left < burst && now > m_refilled) {
        const auto regained = (now - m_refilled) / refill_every;
        if (regained >= burst - m_left) {
            m_left = burst;
        } else {
            m_left += static_cast<int>(regained);
            m_refilled += regained * refill_every;
        }
    }
}

bool OpenerBudget::take() {
    std::lock_guard lock(m_mutex);
    const auto now = m_clock();
    regain(now);
    if (m_left == 0) {
        return false;
    }
    if (m_left == burst) {
        // A full budget regains nothing while it waits: the next start is regained a whole
        // interval after the first one taken from it.
        m_refilled = now;
    }
    --m_left;
    return true;
}

int OpenerBudget::left() {
    std::lock_guard lock(m_mutex);
    regain(m_clock());
    return m_left;
}

const std::shared_ptr<OpenerBudget>& OpenerBudget::process_wide() {
    // Never destroyed: openers may be asked for until the process ends.
    static const auto* budget = new std::shared_ptr<OpenerBudget>(std::make_shared<OpenerBudget>());
    return *budget;
}

}  // namespace kelvo::shell
