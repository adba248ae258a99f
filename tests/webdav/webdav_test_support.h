#pragma once
// Running the WebDAV coroutines to their end from a test, and a data folder per test.

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "store/store_test_support.h"
#include "support/run_task.h"

namespace quarn::webdav::testing {

class WebdavTest : public local_store::testing::StoreTest {
protected:
    // Runs the task on the runtime and waits for its result (bounded).
    template <typename T>
    T run(core::Task<T> task) {
        return quarn::testing::run_task(m_runtime, std::move(task));
    }
    void run(core::Task<void> task) { quarn::testing::run_task(m_runtime, std::move(task)); }

    core::Runtime m_runtime{core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

}  // namespace quarn::webdav::testing
