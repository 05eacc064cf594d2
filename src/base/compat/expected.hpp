// vl::expected / vl::unexpected: std::expected where the standard library has
// it (GCC 12 in C++23 mode), otherwise a minimal stand-in with the same
// surface. The stand-in exists for clang 14, whose concepts level keeps
// libstdc++'s <expected> hidden; the fuzzing build uses that compiler.
#pragma once

#if __has_include(<expected>)
#include <expected>
#endif

#if defined(__cpp_lib_expected)

namespace vl {
using std::expected;
using std::unexpected;
}  // namespace vl

#else

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace vl {

template <class E>
class unexpected {
public:
    // Explicit, so a bare error value never turns into a failure by itself; the caller has to
    // write unexpected(...).
    explicit unexpected(E e) : e_(std::move(e)) {}
    E& error() & { return e_; }
    const E& error() const& { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_;
};

template <class T, class E>
class expected {
public:
    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
        requires std::is_constructible_v<T, U&&>
    expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    // G need not be E: the error is built in place from whatever unexpected held, so
    // unexpected<const char*> can fill a std::string error.
    template <class G>
    expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // Dereferencing a failed result throws std::bad_variant_access from std::get, while value()
    // aborts through check() before std::get is reached.
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    void check() const { if (!has_value()) std::abort(); }
    // Reached by index, never by type, so T and E may be the same type: 0 is the value, 1 the
    // error.
    std::variant<T, E> v_;
};

// std::variant cannot hold void, so success is a flag beside an error that always exists; E must
// therefore be default-constructible.
template <class E>
class expected<void, E> {
public:
    expected() = default;
    template <class G>
    expected(unexpected<G> u) : err_(std::move(u).error()), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void operator*() const {}
    void value() const { if (!ok_) std::abort(); }
    // Unlike the primary template, this does not depend on the state: after success it yields the
    // default-constructed E, so test has_value() first.
    E& error() & { return err_; }
    const E& error() const& { return err_; }
    E&& error() && { return std::move(err_); }

private:
    E err_{};
    bool ok_ = true;
};

}  // namespace vl

#endif
