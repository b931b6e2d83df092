// Errors as values: `Result<T, E>` holds either a value or an error (an expected-style type that
// also builds with compilers whose library has no std::expected).
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kelvo {

// A separate wrapper marks a value as an error, so `Result` can tell the two apart even when `T`
// and `E` are the same type, as in `Result<std::string>`.
template <typename E>
struct Err {
    E error;
};
template <typename E>
Err(E) -> Err<E>;

// Builds an error value: `return fail("text");`
inline Err<std::string> fail(std::string text) {
    // The `Err<std::string>` converts into any `Result` whose `E` accepts a `std::string`,
    // whatever its `T`.
    return Err<std::string>{std::move(text)};
}

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    // Built by index, not by type: when `T` equals `E` the variant holds two alternatives of one
    // type, which only index-based construction and `std::get<0>`/`std::get<1>` tell apart.
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Err<F> err) : m_state(std::in_place_index<1>, E(std::move(err.error))) {}  // NOLINT

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        // With `NDEBUG` the assert vanishes, and `std::get` on the error alternative throws
        // `std::bad_variant_access` instead.
        assert(ok());
        return std::get<0>(m_state);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_state);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_state));
    }
    const E& error() const {
        assert(!ok());
        return std::get<1>(m_state);
    }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    T value_or(T fallback) const& { return ok() ? std::get<0>(m_state) : std::move(fallback); }

private:
    std::variant<T, E> m_state;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    // A default-constructed `Result<void>` is a success, so `return {};` reports one.
    Result() = default;
    template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
    Result(Err<F> err) : m_ok(false), m_error(std::move(err.error)) {}  // NOLINT(implicit)

    bool ok() const { return m_ok; }
    explicit operator bool() const { return m_ok; }
    const E& error() const {
        assert(!m_ok);
        return m_error;
    }

private:
    bool m_ok = true;
    // Default-constructed even on success, so `E` must be default-constructible.
    E m_error{};
};

}  // namespace kelvo
