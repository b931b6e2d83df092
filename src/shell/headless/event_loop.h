// The headless backend's event loop: a task queue and timers served on the thread that runs it,
// with the process's termination requests (SIGINT, SIGTERM and SIGHUP; on Windows the console's
// Ctrl+C and Ctrl+Break) turned into a callback on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <vector>

#include "shell/headless/waker.h"

namespace kelvo::shell::headless {

class EventLoop {
public:
    using Task = std::function<void()>;

    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Any thread. False, and `task` dropped, once the loop is closed.
    bool post(Task task);
    bool post_after(std::chrono::milliseconds delay, Task task);

    // Runs `started`, then queued tasks and due timers in order until `quit`; closes the loop
    // before returning (also when a task throws). With `catch_signals`, each termination request
    // calls `on_terminate` on this thread while the loop runs (when no other loop holds them),
    // and one that was held before the loop (platform/termination.h) calls it before `started`.
    void run(const std::function<void()>& started, const std::function<void()>& on_terminate,
             bool catch_signals);
    // Ends `run` after the task now running. Any thread.
    void quit();
    // Refuses further tasks and drops the queued ones unrun. Any thread.
    void close();

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        std::uint64_t sequence;
        Task task;
    };
    struct Later {
        bool operator()(const Timer& a, const Timer& b) const {
            return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;
        }
    };

    Waker m_waker;
    std::atomic<bool> m_quit{false};

    std::mutex m_mutex;
    bool m_closed = false;
    std::deque<Task> m_tasks;
    std::priority_queue<Timer, std::vector<Timer>, Later> m_timers;
    std::uint64_t m_sequence = 0;
};

}  // namespace kelvo::shell::headless
