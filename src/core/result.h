#pragma once
// Errors as values: every fallible operation returns Result<T>, whose error is the user-facing text.

#include <expected>
#include <source_location>
#include <string>
#include <system_error>
#include <utility>

namespace quarn {

template <typename T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

namespace core {
// Declared with its default location in core/thread.h.
[[noreturn]] void panic(std::string message, std::source_location where);
}  // namespace core

// The value of a Result that fails only when the program itself is wrong (a fixed text that must
// parse); a failure is a panic located at the caller.
template <typename T>
T must(Result<T> value, std::source_location where = std::source_location::current()) {
    if (!value) core::panic(std::move(value).error(), where);
    return std::move(*value);
}

// "{} (os error {})": the system's message and its number.
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& code);
// The same for the calling thread's current errno.
std::string last_os_error_text();

}  // namespace quarn

// Propagates the error of a Result expression, otherwise yields its value (nothing for Result<void>).
#define TRY(expr)                                                                  \
    ({                                                                             \
        auto quarn_try_result_ = (expr);                                           \
        if (!quarn_try_result_) return std::unexpected(std::move(quarn_try_result_).error()); \
        std::move(quarn_try_result_).value();                                      \
    })
