// Threads that the host starts itself.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace kelvo::platform {

// A started thread. Join it or let it go (destroying a `Thread` detaches it).
class Thread {
public:
    class Impl;
    explicit Thread(std::unique_ptr<Impl> impl);
    Thread(Thread&&) noexcept;
    Thread& operator=(Thread&&) noexcept;
    ~Thread();

    // Waits for the thread to end.
    void join();

private:
    std::unique_ptr<Impl> m_impl;
};

// Starts `body` on a new thread with a stack of `stack_bytes` (0: the platform's default). The
// body runs through `run_guarded`, so a panic escaping it runs the panic hook and ends only that
// thread. Fails with the system's error text when the thread cannot be created.
Result<Thread> start_thread(std::size_t stack_bytes, std::function<void()> body);

// Like `start_thread`, but a thread that cannot be created is a panic:
// "unable to create thread with {N}MiB stack: {system error}" (or "unable to create thread: ..."
// for the default stack size).
Thread spawn_thread(std::size_t stack_bytes, std::function<void()> body);

}  // namespace kelvo::platform
