// The error type every fallible operation returns: the finished text for the user.
#pragma once

#include <expected>
#include <string>
#include <string_view>

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected(std::move(message));
}

// What every step that the player's cancel stopped ends with; the page recognises it by this text.
inline constexpr std::string_view cancelled_text = "Скасовано";

inline std::unexpected<std::string> fail_cancelled() { return fail(std::string(cancelled_text)); }

// Propagates the error of a Result and yields its value otherwise. A GCC statement expression
// (marked __extension__ so -Wpedantic accepts it): it keeps straight-line code free of nested ifs.
#define TRY(expr)                                                                 \
    __extension__({                                                               \
        auto&& try_result_ = (expr);                                              \
        if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
        std::move(try_result_).value();                                           \
    })
