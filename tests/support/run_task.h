#pragma once
// Runs a coroutine task on a runtime from a test or benchmark and waits (bounded) for its result.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "core/async.h"
#include "core/runtime.h"

namespace quarn::testing {

template <typename T>
T run_task(core::Runtime& runtime, core::Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::promise<T> result;
    auto future = result.get_future();
    core::spawn_task(runtime, [](core::Task<T> task, std::promise<T>& result) -> core::Task<void> {
        result.set_value(co_await std::move(task));
    }(std::move(task), result));
    if (future.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "the task did not end within %lld s\n", static_cast<long long>(limit.count()));
        std::abort();  // the task still refers to this frame's promise: no way back from here
    }
    return future.get();
}

inline void run_task(core::Runtime& runtime, core::Task<void> task) {
    run_task(runtime, [](core::Task<void> task) -> core::Task<bool> {
        co_await std::move(task);
        co_return true;
    }(std::move(task)));
}

}  // namespace quarn::testing
