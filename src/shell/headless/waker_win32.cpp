#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/termination.h"
#include "shell/headless/waker.h"

namespace kelvo::shell::headless {

struct Waker::State {
    std::mutex mutex;
    std::condition_variable woken_changed;
    bool woken = false;
};

namespace {

// The waker of the loop that holds the console's control events. The system calls the handler
// on a thread of its own, so it may lock and notify.
std::mutex g_holder_mutex;
Waker* g_holder = nullptr;
std::atomic<bool> g_terminate{false};

BOOL WINAPI on_console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    g_terminate.store(true);
    std::lock_guard lock(g_holder_mutex);
    if (g_holder != nullptr) {
        g_holder->wake();
    }
    return TRUE;
}

class ConsoleScope final : public Waker::Termination {
public:
    explicit ConsoleScope(Waker* waker) {
        std::lock_guard lock(g_holder_mutex);
        if (g_holder != nullptr) {
            return;  // another loop of this process holds them
        }
        g_holder = waker;
        g_terminate.store(false);
        m_held = SetConsoleCtrlHandler(on_console_control, TRUE) != 0;
        if (!m_held) {
            g_holder = nullptr;
        }
    }
    ~ConsoleScope() override {
        if (!m_held) {
            return;
        }
        SetConsoleCtrlHandler(on_console_control, FALSE);
        std::lock_guard lock(g_holder_mutex);
        g_holder = nullptr;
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
};

}  // namespace

Waker::Waker() : m_state(std::make_unique<State>()) {}

Waker::~Waker() = default;

void Waker::wake() {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->woken = true;
    }
    m_state->woken_changed.notify_one();
}

void Waker::wait(int timeout_ms) {
    std::unique_lock lock(m_state->mutex);
    auto woken = [this] { return m_state->woken; };
    if (timeout_ms < 0) {
        m_state->woken_changed.wait(lock, woken);
    } else {
        m_state->woken_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), woken);
    }
    m_state->woken = false;
}

std::unique_ptr<Waker::Termination> Waker::hold_termination() {
    return std::make_unique<ConsoleScope>(this);
}

}  // namespace kelvo::shell::headless
