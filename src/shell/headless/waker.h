// The operating-system part of the headless event loop: waking the loop's thread, and handing it
// the process's termination requests. One source per operating system.
#pragma once

#include <memory>

namespace kelvo::shell::headless {

class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Ends the current or the next `wait`. Any thread.
    void wake();
    // Waits until woken or until `timeout_ms` have passed (-1: no limit). The loop's thread.
    void wait(int timeout_ms);

    // Holds the process's termination requests (POSIX: SIGINT, SIGTERM and SIGHUP; Windows: the
    // console's Ctrl+C and Ctrl+Break) while it lives, unless another loop holds them already:
    // each request wakes this loop, and `take` reports it once. `take` also reports a request
    // held before the loop (platform/termination.h).
    class Termination {
    public:
        virtual ~Termination() = default;
        virtual bool take() = 0;
    };
    std::unique_ptr<Termination> hold_termination();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace kelvo::shell::headless
