/*
 * Runs posted tasks and timers on whichever thread calls run. post and post_after add work under
 * the mutex and then wake the waker, so a blocked wait returns. Each turn of run takes one due
 * timer first, otherwise one queued task, otherwise sleeps until the nearest timer is due (at most
 * a minute) or until a wake. close marks the loop closed and empties both queues, and run closes
 * the loop on every way out. With signals caught, each pending termination request becomes an
 * on_terminate call between tasks.
 */
#include "shell/headless/event_loop.h"

#include <algorithm>
#include <utility>

namespace kelvo::shell::headless {

EventLoop::EventLoop() = default;

EventLoop::~EventLoop() {
    close();
}

bool EventLoop::post(Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        m_tasks.push_back(std::move(task));
    }
    // The waker is woken after the lock is released, so a loop blocked in wait can take the new
    // task without waiting on the mutex.
    m_waker.wake();
    return true;
}

bool EventLoop::post_after(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        // The sequence number breaks ties in Later: two timers due at the same instant with
        // sequences 3 and 4 run in posting order, 3 first.
        m_timers.push(
            Timer{std::chrono::steady_clock::now() + delay, m_sequence++, std::move(task)});
    }
    m_waker.wake();
    return true;
}

void EventLoop::quit() {
    // The flag is atomic, so no lock is needed; the wake makes a loop blocked in wait notice it at
    // the top of its next turn.
    m_quit.store(true);
    m_waker.wake();
}

void EventLoop::close() {
    std::deque<Task> tasks;
    std::priority_queue<Timer, std::vector<Timer>, Later> timers;
    {
        std::lock_guard lock(m_mutex);
        // The flag is set in the same locked section as the swap, so a racing post either lands
        // before the swap and is dropped with the rest, or sees m_closed and is refused.
        m_closed = true;
        tasks.swap(m_tasks);
        timers.swap(m_timers);
    }
    // Dropped here, without the lock: a task's captures may post or wait themselves.
}

void EventLoop::run(const std::function<void()>& started, const std::function<void()>& on_terminate,
                    bool catch_signals) {
    // The guard closes the loop when run returns and also when started, on_terminate or a task
    // throws, so later posts are refused either way.
    struct CloseOnExit {
        EventLoop& loop;
        ~CloseOnExit() { loop.close(); }
    } close_on_exit{*this};
    std::unique_ptr<Waker::Termination> termination;
    if (catch_signals) {
        // Termination requests are held only while run lasts; the holder is destroyed when run
        // returns.
        termination = m_waker.hold_termination();
    }

    // Clearing the flag keeps a quit left over from an earlier run from ending this one at once.
    m_quit.store(false);
    // A request that came before the loop: the application ends before it starts.
    if (termination && termination->take()) {
        on_terminate();
    }
    started();
    // Each turn runs at most one task, so a quit or a termination request is seen right after the
    // task that is running.
    while (!m_quit.load()) {
        if (termination && termination->take()) {
            on_terminate();
            continue;
        }
        Task task;
        int timeout_ms = -1;
        {
            std::lock_guard lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            // A due timer outranks queued tasks: with a timer due at t=100 ms, a queued task and
            // now at t=120 ms, the timer runs first.
            if (!m_timers.empty() && m_timers.top().due <= now) {
                // The queue's top is const; the timer is taken by copy and then removed.
                task = m_timers.top().task;
                m_timers.pop();
            } else if (!m_tasks.empty()) {
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            } else if (!m_timers.empty()) {
                // Rounding up keeps the wait from ending just short of the due time and spinning:
                // 1.2 ms left becomes a 2 ms wait.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(m_timers.top().due - now);
                // The cap keeps the count within int and bounds the sleep; the next turn
                // recomputes the time left.
                timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
            }
        }
        if (task) {
            // The task runs without the lock, so it may post, post_after, quit or close.
            task();
            continue;
        }
        // timeout_ms stays -1 only when both queues are empty; post, post_after and quit all wake
        // this wait.
        m_waker.wait(timeout_ms);
    }
}

}  // namespace kelvo::shell::headless
