#pragma once
// Coroutine tasks on the runtime. Include only where a module writes coroutines: this pulls in Asio.

#include <exception>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime.h"
#include "core/thread.h"

namespace quarn::core {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

// Starts a coroutine task on the workers; an exception that escapes it is reported as a panic.
inline void spawn_task(Runtime& runtime, Task<void> task,
                       std::source_location where = std::source_location::current()) {
    boost::asio::co_spawn(runtime.io(), std::move(task), [where](std::exception_ptr error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (...) {
            report_panic(report_current_exception(where));
        }
    });
}

// Runs fn (which returns a value) on the blocking pool and resumes the calling coroutine on its own
// executor with the result; an exception from fn is rethrown in the coroutine.
template <typename Fn>
Task<std::invoke_result_t<Fn>> run_blocking(Runtime& runtime, Fn fn) {
    using R = std::invoke_result_t<Fn>;
    static_assert(!std::is_void_v<R>, "run_blocking needs a value to hand back");
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<R> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                                   void(std::exception_ptr, std::optional<R>)>(
        [&runtime, executor, fn = std::move(fn)](auto handler) mutable {
            boost::asio::post(runtime.blocking_pool(), [executor, fn = std::move(fn),
                                                       handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                std::optional<R> value;
                try {
                    value.emplace(fn());
                } catch (...) {
                    error = std::current_exception();
                }
                boost::asio::post(executor, [handler = std::move(handler), error,
                                             value = std::move(value)]() mutable {
                    std::move(handler)(error, std::move(value));
                });
            });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace quarn::core
