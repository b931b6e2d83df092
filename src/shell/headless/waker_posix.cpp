#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "base/panic.h"
#include "platform/termination.h"
#include "shell/headless/waker.h"

namespace kelvo::shell::headless {

namespace {

// The write end of the wake pipe of the loop that holds the termination signals, and the flag
// the handler raises. Both are lock-free atomics, which a signal handler may use.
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

class SignalScope final : public Waker::Termination {
public:
    explicit SignalScope(int wake_fd) {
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
        sigaction(SIGHUP, &action, &m_old_hup);
    }
    ~SignalScope() override {
        if (!m_held) {
            return;
        }
        sigaction(SIGINT, &m_old_int, nullptr);
        sigaction(SIGTERM, &m_old_term, nullptr);
        sigaction(SIGHUP, &m_old_hup, nullptr);
        g_signal_fd.store(-1);
    }

    bool take() override {
        if (!m_held) {
            return false;
        }
        // Both are taken: one request, before or during the loop, is one end.
        const bool early = platform::take_early_termination_request();
        return g_terminate.exchange(false) || early;
    }

private:
    bool m_held = false;
    struct sigaction m_old_int {};
    struct sigaction m_old_term {};
    struct sigaction m_old_hup {};
};

}  // namespace

struct Waker::State {
    int read_fd = -1;
    int write_fd = -1;
};

Waker::Waker() : m_state(std::make_unique<State>()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        panic(std::string("cannot create the event loop's wake pipe: ") + std::strerror(errno));
    }
    m_state->read_fd = fds[0];
    m_state->write_fd = fds[1];
}

Waker::~Waker() {
    close(m_state->read_fd);
    close(m_state->write_fd);
}

void Waker::wake() {
    // A full pipe already wakes the loop; the byte is not needed then.
    const char byte = 'W';
    (void)!write(m_state->write_fd, &byte, 1);
}

void Waker::wait(int timeout_ms) {
    pollfd fd{m_state->read_fd, POLLIN, 0};
    if (poll(&fd, 1, timeout_ms) > 0) {
        char buffer[256];
        while (read(m_state->read_fd, buffer, sizeof buffer) > 0) {
        }
    }
}

std::unique_ptr<Waker::Termination> Waker::hold_termination() {
    return std::make_unique<SignalScope>(m_state->write_fd);
}

}  // namespace kelvo::shell::headless
