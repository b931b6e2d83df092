// How often the system's opener may be started: a budget of starts that pages cannot exhaust the
// machine with. It holds a burst of `burst` starts and gains one back every `refill_every`, up to
// the burst again; a start beyond it is refused. A person clicking links never meets it, a page
// that sets its location to an outside address in a loop does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvo::shell {

class OpenerBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr int burst = 5;
    static constexpr std::chrono::milliseconds refill_every{1000};

    // A full budget that reads the time from `clock`.
    explicit OpenerBudget(Clock clock = &std::chrono::steady_clock::now);

    // Takes one start; false when none is left, and then nothing changes. Any thread.
    bool take();

    // How many starts are left now. Any thread.
    int left();

    // The budget every opener of the process draws from.
    static const std::shared_ptr<OpenerBudget>& process_wide();

private:
    // Adds the starts regained by `now`; called with the lock held.
    void regain(std::chrono::steady_clock::time_point now);

    std::mutex m_mutex;
    Clock m_clock;
    int m_left = burst;
    // The moment from which the next start is regained.
    std::chrono::steady_clock::time_point m_refilled;
};

}  // namespace kelvo::shell
