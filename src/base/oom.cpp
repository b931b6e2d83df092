// Allocation failure ends the process at once: one line naming the requested size goes to
// standard error and the process aborts. Nothing unwinds, no hook runs, nothing else is written.
// Every program of the project links this file, replacing the global allocation functions.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

#if defined(_WIN32)
// The system's fail-fast service (what the __fastfail intrinsic emits: interrupt 0x29 with the
// reason in ECX, here FAST_FAIL_FATAL_APP_EXIT). The process ends with 0xC0000409 at once; no
// exception handler runs. abort() would not do: the C runtime then writes its own "abnormal
// program termination" notice, or shows it in a message box in a windowed program.
[[noreturn]] void end_process_now() noexcept {
    __asm__ volatile("int $0x29" : : "c"(7) : "memory");
    __builtin_unreachable();
}
#else
[[noreturn]] void end_process_now() noexcept {
    std::abort();
}
#endif

[[noreturn]] void allocation_failed(std::size_t size) noexcept {
    std::fprintf(stderr, "memory allocation of %zu bytes failed\n", size);
    std::fflush(stderr);
    end_process_now();
}

void* allocate(std::size_t size) noexcept {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        allocation_failed(size);
    }
    return p;
}

void* allocate_aligned(std::size_t size, std::align_val_t align) noexcept {
    auto alignment = static_cast<std::size_t>(align);
    if (alignment < sizeof(void*)) {
        alignment = sizeof(void*);
    }
    void* p = nullptr;
#if defined(_WIN32)
    p = _aligned_malloc(size == 0 ? 1 : size, alignment);
#else
    if (posix_memalign(&p, alignment, size == 0 ? 1 : size) != 0) {
        p = nullptr;
    }
#endif
    if (p == nullptr) {
        allocation_failed(size);
    }
    return p;
}

void release_aligned(void* p) noexcept {
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

}  // namespace

// Even the nothrow forms never report failure to the caller: a failed allocation is fatal.
void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t a) {
    return allocate_aligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return allocate_aligned(size, a);
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate_aligned(size, a);
}

void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release_aligned(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release_aligned(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release_aligned(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release_aligned(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release_aligned(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release_aligned(p);
}
