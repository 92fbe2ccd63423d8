#pragma once

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

// The monadic operations of std::expected (C++23's and_then, transform, transform_error) as free
// functions: the standard library of the compiler this project is built with (GCC 12) has the
// type but not yet its member operations. Each takes the expected by value, so a temporary moves
// through a chain.
namespace orv::base {

namespace detail {
template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};
}  // namespace detail

// f(value) -> std::expected<U, E>; an error passes through unchanged.
template <typename T, typename E, typename F>
auto and_then(std::expected<T, E> result, F&& f) {
    if constexpr (std::is_void_v<T>) {
        using Next = std::remove_cvref_t<std::invoke_result_t<F>>;
        static_assert(detail::is_expected<Next>::value,
                      "and_then needs a function giving expected");
        if (!result) {
            return Next(std::unexpect, std::move(result).error());
        }
        return std::invoke(std::forward<F>(f));
    } else {
        using Next = std::remove_cvref_t<std::invoke_result_t<F, T&&>>;
        static_assert(detail::is_expected<Next>::value,
                      "and_then needs a function giving expected");
        if (!result) {
            return Next(std::unexpect, std::move(result).error());
        }
        return std::invoke(std::forward<F>(f), std::move(*result));
    }
}

// f(value) -> U, wrapped as std::expected<U, E> (U may be void); an error passes through.
template <typename T, typename E, typename F>
auto transform(std::expected<T, E> result, F&& f) {
    if constexpr (std::is_void_v<T>) {
        using U = std::remove_cv_t<std::invoke_result_t<F>>;
        if (!result) {
            return std::expected<U, E>(std::unexpect, std::move(result).error());
        }
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f));
            return std::expected<U, E>();
        } else {
            return std::expected<U, E>(std::invoke(std::forward<F>(f)));
        }
    } else {
        using U = std::remove_cv_t<std::invoke_result_t<F, T&&>>;
        if (!result) {
            return std::expected<U, E>(std::unexpect, std::move(result).error());
        }
        if constexpr (std::is_void_v<U>) {
            std::invoke(std::forward<F>(f), std::move(*result));
            return std::expected<U, E>();
        } else {
            return std::expected<U, E>(std::invoke(std::forward<F>(f), std::move(*result)));
        }
    }
}

// f(error) -> G, giving std::expected<T, G>; a value passes through unchanged.
template <typename T, typename E, typename F>
auto transform_error(std::expected<T, E> result, F&& f) {
    using G = std::remove_cv_t<std::invoke_result_t<F, E&&>>;
    if (!result) {
        return std::expected<T, G>(std::unexpect,
                                   std::invoke(std::forward<F>(f), std::move(result).error()));
    }
    if constexpr (std::is_void_v<T>) {
        return std::expected<T, G>();
    } else {
        return std::expected<T, G>(std::move(*result));
    }
}

// Drops the value, keeping success or the error: for steps whose output nobody reads.
template <typename T, typename E>
std::expected<void, E> discard_value(std::expected<T, E> result) {
    if (!result) {
        return std::unexpected(std::move(result).error());
    }
    return {};
}

}  // namespace orv::base
