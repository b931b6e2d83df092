/*
 * Runs a function on a new POSIX thread, with an optional stack size. `start_thread` passes the
 * body to `thread_entry` on the heap, and `thread_entry` runs it through `run_guarded`. A Thread
 * destroyed without `join` detaches its thread, so the system frees the thread's resources when it
 * ends.
 */
#include <pthread.h>

#include <cstring>
#include <memory>
#include <utility>

#include "base/panic.h"
#include "platform/thread.h"

namespace kelvo::platform {

class Thread::Impl {
public:
    pthread_t handle{};
    bool joinable = true;

    ~Impl() {
        if (joinable) {
            pthread_detach(handle);
        }
    }
};

Thread::Thread(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&&) noexcept = default;
Thread::~Thread() = default;

void Thread::join() {
    if (m_impl && m_impl->joinable) {
        pthread_join(m_impl->handle, nullptr);
        m_impl->joinable = false;
    }
}

namespace {

void* thread_entry(void* arg) {
    // From here the new thread owns the body; `start_thread` deletes it only when pthread_create
    // failed, so it is freed exactly once.
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    run_guarded(*body);
    return nullptr;
}

}  // namespace

Result<Thread> start_thread(std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        return fail(std::strerror(rc));
    }
    // 0 keeps the system's default stack size.
    if (stack_bytes != 0) {
        rc = pthread_attr_setstacksize(&attr, stack_bytes);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            return fail(std::strerror(rc));
        }
    }
    auto impl = std::make_unique<Thread::Impl>();
    auto* arg = new std::function<void()>(std::move(body));
    rc = pthread_create(&impl->handle, &attr, thread_entry, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete arg;
        // No thread was created, so the destructor must not detach the unset handle.
        impl->joinable = false;
        return fail(std::strerror(rc));
    }
    return Thread(std::move(impl));
}

}  // namespace kelvo::platform
