#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/panic.h"
#include "platform/thread.h"
#include "platform/win32/text_win32.h"

namespace kelvo::platform {

class Thread::Impl {
public:
    HANDLE handle = nullptr;

    ~Impl() {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
};

Thread::Thread(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Thread::Thread(Thread&&) noexcept = default;
Thread& Thread::operator=(Thread&&) noexcept = default;
Thread::~Thread() = default;

void Thread::join() {
    if (m_impl && m_impl->handle != nullptr) {
        WaitForSingleObject(m_impl->handle, INFINITE);
        CloseHandle(m_impl->handle);
        m_impl->handle = nullptr;
    }
}

namespace {

DWORD WINAPI thread_entry(LPVOID arg) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
    run_guarded(*body);
    return 0;
}

}  // namespace

Result<Thread> start_thread(std::size_t stack_bytes, std::function<void()> body) {
    // The system rounds the reservation up to its allocation granularity. A size so close to the
    // top of the address space that the rounding wraps round is never passed on (it would come
    // out as a tiny or no stack); it is refused like any other reservation too large to make.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    if (stack_bytes > SIZE_MAX - system.dwAllocationGranularity + 1) {
        return fail(win32::system_error_text(ERROR_NOT_ENOUGH_MEMORY));
    }
    auto* arg = new std::function<void()>(std::move(body));
    HANDLE handle = CreateThread(nullptr, stack_bytes, thread_entry, arg,
                                 stack_bytes != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, nullptr);
    if (handle == nullptr) {
        DWORD code = GetLastError();
        delete arg;
        return fail(win32::system_error_text(code));
    }
    auto impl = std::make_unique<Thread::Impl>();
    impl->handle = handle;
    return Thread(std::move(impl));
}

}  // namespace kelvo::platform
