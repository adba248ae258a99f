#pragma once
// Coroutine tasks on the runtime. Include only where a module writes coroutines: this pulls in Asio.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/clock.h"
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
    // Named, not built inside the co_await: g++ 12 copies a closure made in a co_await expression
    // byte by byte, which breaks captures such as a short std::string.
    auto initiation = [&runtime, executor, fn = std::move(fn)](auto handler) mutable {
        boost::asio::post(runtime.blocking_pool(), [executor, fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            std::optional<R> value;
            try {
                value.emplace(fn());
            } catch (...) {
                error = std::current_exception();
            }
            boost::asio::post(executor, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                std::move(handler)(error, std::move(value));
            });
        });
    };
    std::optional<R> result =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
            std::move(initiation), boost::asio::use_awaitable);
    co_return std::move(*result);
}

// Suspends the calling coroutine for `delay` on clock(). Cancellable (for example as one side of
// Asio's `||`): a cancelled sleep ends with boost::asio::error::operation_aborted thrown.
inline Task<void> sleep_for(Duration delay) {
    namespace asio = boost::asio;
    Clock& time = clock();
    auto executor = co_await asio::this_coro::executor;
    if (time.is_system()) {
        asio::steady_timer timer(executor, delay);
        co_await timer.async_wait(asio::use_awaitable);
        co_return;
    }
    // Named, not built inside the co_await (see run_blocking).
    auto initiation = [&time, delay, executor](auto handler) {
        using Handler = decltype(handler);
        // Once the timer is armed it may fire on another thread and resume the caller, which frees
        // this closure: from then on only locals are read.
        Clock& source = time;
        const asio::any_io_executor fallback = executor;
        // Whichever comes first, the timer or a cancellation, takes the handler.
        struct Pending {
            std::atomic<bool> done = false;
            std::optional<Handler> handler;
            std::mutex timer_lock;
            std::optional<TimerHandle> timer;
            void complete(const asio::any_io_executor& fallback, boost::system::error_code error) {
                if (done.exchange(true)) return;
                auto target = asio::get_associated_executor(*handler, fallback);
                asio::post(target, [h = std::move(*handler), error]() mutable { std::move(h)(error); });
            }
            void cancel_timer() {
                std::optional<TimerHandle> armed;
                {
                    std::lock_guard lock(timer_lock);
                    armed.swap(timer);
                }
                if (armed) armed->cancel();
            }
        };
        auto pending = std::make_shared<Pending>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        pending->handler.emplace(std::move(handler));
        // The slot is set before the timer is armed: once it fires, the operation that owns the
        // slot may be gone.
        if (slot.is_connected()) {
            slot.assign([pending, fallback](asio::cancellation_type) {
                pending->complete(fallback, asio::error::operation_aborted);
                pending->cancel_timer();
            });
        }
        TimerHandle armed = source.call_after(delay, [pending, fallback] { pending->complete(fallback, {}); });
        {
            std::lock_guard lock(pending->timer_lock);
            if (!pending->done) {
                pending->timer.emplace(std::move(armed));
                return;
            }
        }
        // Cancelled while the timer was being armed.
        armed.cancel();
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

}  // namespace quarn::core
