// A small expected<T, E>: the core's result type.
//
// We do not use std::expected because clang (which builds the fuzz targets)
// cannot yet use the one shipped with our libstdc++; this keeps one type for
// every compiler. The interface is the subset of std::expected we need.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace rida {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

struct Ok {};

template <class T, class E>
class Expected {
public:
    using value_type = T;
    using error_type = E;

    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Expected(const T& v) : v_(std::in_place_index<0>, v) {}
    Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & { return *std::get_if<0>(&v_); }
    const T& value() const& { return *std::get_if<0>(&v_); }
    T&& value() && { return std::move(*std::get_if<0>(&v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return std::get_if<0>(&v_); }
    const T* operator->() const { return std::get_if<0>(&v_); }

    E& error() & { return *std::get_if<1>(&v_); }
    const E& error() const& { return *std::get_if<1>(&v_); }
    E&& error() && { return std::move(*std::get_if<1>(&v_)); }

private:
    std::variant<T, E> v_;
};

// Expected<void, E>: success carries nothing, and constructs no E (the machine's handlers return
// one per step; zeroing an error on every success showed up in profiles).
template <class E>
class Expected<void, E> {
public:
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> u) : err_(std::in_place, std::move(u.error)) {}

    bool has_value() const noexcept { return !err_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    E& error() & { return *err_; }
    const E& error() const& { return *err_; }

private:
    std::optional<E> err_;
};

}  // namespace rida
