// A mutex that guards one value and remembers a panic.
//
// A `Guarded<T>::Lock` that is destroyed while an exception unwinds past it marks the mutex
// poisoned for good: the value may have been left half-changed. Later `lock()` calls still lock
// and report the poison; each caller decides what poison means for it.
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace kelvo {

template <typename T>
class Guarded {
public:
    class Lock {
    public:
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        ~Lock() {
            if (m_lock.owns_lock() && std::uncaught_exceptions() > m_uncaught_at_start) {
                m_owner->m_poisoned = true;
            }
        }

        // True when an earlier holder unwound while holding the lock.
        bool poisoned() const { return m_was_poisoned; }

        T& operator*() { return m_owner->m_value; }
        const T& operator*() const { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }
        const T* operator->() const { return &m_owner->m_value; }

    private:
        friend class Guarded;
        explicit Lock(Guarded* owner)
            : m_owner(owner),
              m_lock(owner->m_mutex),
              m_uncaught_at_start(std::uncaught_exceptions()),
              m_was_poisoned(owner->m_poisoned) {}

        Guarded* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_uncaught_at_start;
        bool m_was_poisoned;
    };

    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Blocks until the lock is held. Check `poisoned()` on the result.
    Lock lock() { return Lock(this); }

    bool is_poisoned() {
        std::lock_guard g(m_mutex);
        return m_poisoned;
    }

private:
    std::mutex m_mutex;
    bool m_poisoned = false;  // guarded by m_mutex
    T m_value{};
};

}  // namespace kelvo
