#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/async.h"
#include "core/runtime.h"
#include "core/thread.h"

namespace quarn::core {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, RunsTasksTimersAndBlockingWorkOffTheCallingThread) {
    Runtime runtime({.worker_threads = 2, .blocking_threads = 2});
    auto caller = std::this_thread::get_id();

    std::promise<std::thread::id> task_thread, blocking_thread;
    runtime.spawn([&] { task_thread.set_value(std::this_thread::get_id()); });
    runtime.spawn_blocking([&] { blocking_thread.set_value(std::this_thread::get_id()); });
    EXPECT_NE(task_thread.get_future().get(), caller);
    EXPECT_NE(blocking_thread.get_future().get(), caller);

    std::promise<void> fired;
    auto started = std::chrono::steady_clock::now();
    runtime.schedule_after(30ms, [&] { fired.set_value(); });
    ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

// One worker serves the timers in the order they fall due: once a later timer has fired, the
// cancelled one would have fired before it.
TEST(Runtime, CancelledTimerNeverFires) {
    Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    std::atomic<bool> fired = false;
    auto timer = runtime.schedule_after(20ms, [&] { fired = true; });
    timer.cancel();
    std::promise<bool> later;
    runtime.schedule_after(60ms, [&] { later.set_value(fired); });
    auto seen = later.get_future();
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(seen.get());
}

// A busy worker finds the timer already due when it gets to the cancel: cancel() still wins.
TEST(Runtime, TimerCancelledWhileItsWorkerIsBusyNeverFires) {
    Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
    std::promise<void> release;
    std::promise<void> busy;
    runtime.spawn([&, done = release.get_future().share()] {
        busy.set_value();
        done.wait();
    });
    busy.get_future().wait();
    std::atomic<bool> fired = false;
    auto timer = runtime.schedule_after(1ms, [&] { fired = true; });
    std::this_thread::sleep_for(20ms);  // the timer falls due behind the busy task
    timer.cancel();
    release.set_value();
    std::promise<bool> later;
    runtime.schedule_after(30ms, [&] { later.set_value(fired); });
    auto seen = later.get_future();
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(seen.get());
}

TEST(Runtime, CoroutineAwaitsBlockingWorkAndPanicsStayInTheirTask) {
    Runtime runtime({.worker_threads = 2, .blocking_threads = 1});
    std::vector<PanicReport> reports;
    std::mutex mutex;
    set_panic_handler([&](const PanicReport& r) {
        std::lock_guard lock(mutex);
        reports.push_back(r);
    });

    // Coroutine lambdas take their state as parameters: captures die with the lambda temporary.
    std::promise<int> result;
    spawn_task(runtime, [](Runtime& rt, std::promise<int>& out) -> Task<void> {
        int value = co_await run_blocking(rt, [] { return 41; });
        out.set_value(value + 1);
    }(runtime, result));
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), 42);

    // Work that owns what it uses: a short text kept in place and a longer one on the heap.
    std::promise<std::string> joined;
    spawn_task(runtime, [](Runtime& rt, std::promise<std::string>& out) -> Task<void> {
        auto work = [short_text = std::string("abc"), long_text = std::string(100, 'x')] {
            return short_text + std::to_string(long_text.size());
        };
        out.set_value(co_await run_blocking(rt, std::move(work)));
    }(runtime, joined));
    auto text = joined.get_future();
    ASSERT_EQ(text.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(text.get(), "abc100");

    std::promise<void> after;
    spawn_task(runtime, []() -> Task<void> {
        panic("task failed");
        co_return;
    }());
    runtime.spawn([&] { panic("plain task failed"); });
    runtime.schedule_after(20ms, [&] { after.set_value(); });
    ASSERT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
    runtime.shutdown();
    set_panic_handler(nullptr);

    ASSERT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace quarn::core
