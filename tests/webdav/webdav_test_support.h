#pragma once
// Running the WebDAV coroutines to their end from a test, and a data folder per test.

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "core/async.h"
#include "core/runtime.h"
#include "store/store_test_support.h"

namespace quarn::webdav::testing {

class WebdavTest : public local_store::testing::StoreTest {
protected:
    // Runs the task on the runtime and waits for its result (bounded).
    template <typename T>
    T run(core::Task<T> task) {
        std::promise<T> result;
        auto future = result.get_future();
        core::spawn_task(m_runtime, [](core::Task<T> task, std::promise<T>& result) -> core::Task<void> {
            result.set_value(co_await std::move(task));
        }(std::move(task), result));
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the task did not end within 60 s";
            std::abort();
        }
        return future.get();
    }
    void run(core::Task<void> task) {
        run([](core::Task<void> task) -> core::Task<bool> {
            co_await std::move(task);
            co_return true;
        }(std::move(task)));
    }

    core::Runtime m_runtime{core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

}  // namespace quarn::webdav::testing
