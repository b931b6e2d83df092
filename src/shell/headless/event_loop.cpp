#include "shell/headless/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/panic.h"

namespace kelvo::shell::headless {

namespace {

// The write end of the pipe of the loop that holds the termination signals, and the flag the
// handler raises. Both are lock-free atomics, which a signal handler may use.
std::atomic<int> g_signal_fd{-1};
std::atomic<bool> g_terminate{false};

extern "C" void on_termination_signal(int) {
    const int saved = errno;
    g_terminate.store(true);
    const int fd = g_signal_fd.load();
    if (fd >= 0) {
        const char byte = 'T';
        (void)!write(fd, &byte, 1);
    }
    errno = saved;
}

// Holds SIGINT and SIGTERM for one loop while it runs; gives them back afterwards.
class SignalScope {
public:
    explicit SignalScope(int wake_fd) {
        if (wake_fd < 0) {
            return;
        }
        int expected = -1;
        if (!g_signal_fd.compare_exchange_strong(expected, wake_fd)) {
            return;  // another loop of this process holds them
        }
        m_held = true;
        g_terminate.store(false);
        struct sigaction action {};
        action.sa_handler = on_termination_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &m_old_int);
        sigaction(SIGTERM, &action, &m_old_term);
    }
    ~SignalScope() {
        if (!m_held) {
            return;
        }
        sigaction(SIGINT, &m_old_int, nullptr);
        sigaction(SIGTERM, &m_old_term, nullptr);
        g_signal_fd.store(-1);
    }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

    // True once per signal received since the last call.
    bool take() { return m_held && g_terminate.exchange(false); }

private:
    bool m_held = false;
    struct sigaction m_old_int {};
    struct sigaction m_old_term {};
};

}  // namespace

EventLoop::EventLoop() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        panic(std::string("cannot create the event loop's wake pipe: ") + std::strerror(errno));
    }
    m_wake_read = fds[0];
    m_wake_write = fds[1];
}

EventLoop::~EventLoop() {
    close();
    ::close(m_wake_read);
    ::close(m_wake_write);
}

void EventLoop::wake() {
    // A full pipe already wakes the loop; the byte is not needed then.
    const char byte = 'W';
    (void)!write(m_wake_write, &byte, 1);
}

bool EventLoop::post(Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        m_tasks.push_back(std::move(task));
    }
    wake();
    return true;
}

bool EventLoop::post_after(std::chrono::milliseconds delay, Task task) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) {
            return false;
        }
        m_timers.push(
            Timer{std::chrono::steady_clock::now() + delay, m_sequence++, std::move(task)});
    }
    wake();
    return true;
}

void EventLoop::quit() {
    m_quit.store(true);
    wake();
}

void EventLoop::close() {
    std::deque<Task> tasks;
    std::priority_queue<Timer, std::vector<Timer>, Later> timers;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        tasks.swap(m_tasks);
        timers.swap(m_timers);
    }
    // Dropped here, without the lock: a task's captures may post or wait themselves.
}

void EventLoop::wait(int timeout_ms) {
    pollfd fd{m_wake_read, POLLIN, 0};
    const int ready = poll(&fd, 1, timeout_ms);
    if (ready > 0) {
        char buffer[256];
        while (read(m_wake_read, buffer, sizeof buffer) > 0) {
        }
    }
}

void EventLoop::run(const std::function<void()>& started, const std::function<void()>& on_terminate,
                    bool catch_signals) {
    struct CloseOnExit {
        EventLoop& loop;
        ~CloseOnExit() { loop.close(); }
    } close_on_exit{*this};
    SignalScope signals(catch_signals ? m_wake_write : -1);

    m_quit.store(false);
    started();
    while (!m_quit.load()) {
        if (signals.take()) {
            on_terminate();
            continue;
        }
        Task task;
        int timeout_ms = -1;
        {
            std::lock_guard lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            if (!m_timers.empty() && m_timers.top().due <= now) {
                // The queue's top is const; the timer is taken by copy and then removed.
                task = m_timers.top().task;
                m_timers.pop();
            } else if (!m_tasks.empty()) {
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            } else if (!m_timers.empty()) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(m_timers.top().due - now);
                timeout_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
            }
        }
        if (task) {
            task();
            continue;
        }
        wait(timeout_ms);
    }
}

}  // namespace kelvo::shell::headless
