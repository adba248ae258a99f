/*
 * Tests the clock layer. A ManualClock's virtual time moves only when the test calls advance, and
 * due timers fire in deadline order. A ScopedClock swaps the process-wide clock() for one scope,
 * and the system clock runs real-time timers. The ManualClock tests also show that
 * condition-variable waits, Runtime timers and coroutine sleeps take their deadlines from the
 * installed clock, so a test can drive them without sleeping. Tests that involve other threads
 * first call wait_for_timers, so the other thread has registered its timer before time moves past
 * its deadline.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/async.h"
#include "core/clock.h"
#include "core/runtime.h"

namespace quarn::core {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, RunsDueTimersInDeadlineOrderEachAtItsOwnTime) {
    ManualClock time;
    const SteadyTime start = time.steady_now();
    std::vector<std::pair<int, Duration>> fired;
    // record(n) builds a callback that logs n with the virtual time elapsed since start at the
    // moment it fires. which is captured by value so each callback keeps its own number, while
    // fired and time are shared by reference.
    auto record = [&](int which) { return [&, which] { fired.emplace_back(which, time.steady_now() - start); }; };
    time.call_after(3s, record(3));
    time.call_after(1s, record(1));
    time.call_after(1s, record(2));  // same instant: after the one set first
    // A timer set by a callback inside the advanced span runs in the same advance.
    time.call_after(2s, [&] { time.call_after(500ms, record(4)); });
    // The cancelled timer must never appear in fired, even though its 2 s deadline lies inside the
    // advanced span.
    TimerHandle cancelled = time.call_after(2s, record(99));
    cancelled.cancel();

    // 2700 ms passes the deadlines at 1 s, 1 s, 2 s and the 2.5 s one added by the 2 s callback,
    // but not 3 s. Each callback sees steady_now at its own deadline, so timer 4 records 2500 ms,
    // not 2700 ms.
    time.advance(2700ms);
    std::vector<std::pair<int, Duration>> expected{{1, 1s}, {2, 1s}, {4, 2500ms}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(time.steady_now() - start, 2700ms);
    // Only the 3 s timer is left; the cancelled one is not counted.
    EXPECT_EQ(time.pending_timers(), 1u);
    // Another 300 ms lands exactly on 3 s, so a deadline equal to the new time counts as due.
    time.advance(300ms);
    EXPECT_EQ(fired.back(), std::pair(3, Duration(3s)));
}

TEST(ManualClock, WallMovesWithSteadyTimeAndCanBeSetAlone) {
    const WallTime start = WallTime(std::chrono::sys_days{std::chrono::year{2026} / 3 / 7});
    ManualClock time(start);
    // advance moves wall time by the same 90 s as steady time.
    time.advance(90s);
    EXPECT_EQ(time.wall_now(), start + 90s);
    const SteadyTime steady = time.steady_now();
    // set_wall jumps only wall time, here backwards, and steady time stays where it was.
    time.set_wall(start - 1h);
    EXPECT_EQ(time.wall_now(), start - 1h);
    EXPECT_EQ(time.steady_now(), steady);
}

TEST(ScopedClock, InstallsTheClockThatEveryReaderSees) {
    // Outside any ScopedClock, clock() reports the system clock.
    EXPECT_TRUE(clock().is_system());
    {
        ManualClock time(WallTime(std::chrono::milliseconds(1'741'338'303'123)));
        // While installed is alive, clock() returns this very ManualClock and wall_millis reads
        // its wall time in milliseconds. Leaving the block restores the system clock.
        ScopedClock installed(time);
        EXPECT_EQ(&clock(), &time);
        EXPECT_EQ(wall_millis(), 1'741'338'303'123);
    }
    EXPECT_TRUE(clock().is_system());
}

// A thread that waits 35 s on a condition variable returns as soon as the test moves time, and
// one whose condition comes true first returns at once with its timer gone.
TEST(ManualClock, BoundsConditionWaitsOnVirtualTime) {
    ManualClock time;
    ScopedClock installed(time);
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;

    auto timed_out = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's final value: false once the 35 s virtual deadline
        // passes, true when notified with ready set.
        return wait_for(cv, lock, 35s, [&] { return ready; });
    });
    // Blocks until the waiting thread has registered its timer. Advancing earlier would move time
    // before that deadline exists; ASSERT_TRUE stops the test if the timer never appears.
    ASSERT_TRUE(time.wait_for_timers(1));
    time.advance(34s);
    // After 34 s the 35 s deadline is not yet reached, so the future must still be pending. The 20
    // ms real wait only gives the thread a chance to return too early.
    EXPECT_EQ(timed_out.wait_for(20ms), std::future_status::timeout);
    time.advance(1s);
    // ready was never set, so the timed-out wait reports false.
    EXPECT_FALSE(timed_out.get());

    auto satisfied = std::async(std::launch::async, [&] {
        std::unique_lock lock(mutex);
        return wait_for(cv, lock, 35s, [&] { return ready; });
    });
    ASSERT_TRUE(time.wait_for_timers(1));
    {
        std::lock_guard lock(mutex);
        ready = true;
    }
    cv.notify_all();
    EXPECT_TRUE(satisfied.get());
    // The satisfied wait took its timer back, so none is left pending.
    EXPECT_EQ(time.pending_timers(), 0u);
}

TEST(ManualClock, DrivesRuntimeTimersAndCoroutineSleeps) {
    ManualClock time;
    ScopedClock installed(time);
    // Runtime timers and sleeps read the installed clock, so they run on virtual time here.
    Runtime runtime({.worker_threads = 2, .blocking_threads = 1});

    std::promise<void> fired;
    std::atomic<bool> cancelled_fired = false;
    runtime.schedule_after(5s, [&] { fired.set_value(); });
    TimerHandle cancelled = runtime.schedule_after(5s, [&] { cancelled_fired = true; });
    cancelled.cancel();

    // The shorter sleep wins the race and the longer one's timer is taken back.
    std::promise<std::size_t> winner;
    spawn_task(runtime, [](std::promise<std::size_t>& out) -> Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The || operator runs both sleeps and yields a variant whose index tells which finished
        // first; the other is cancelled.
        auto result = co_await (sleep_for(30s) || sleep_for(2s));
        out.set_value(result.index());
    }(winner));

    // Three timers are expected: the 5 s callback and both sleeps.
    ASSERT_TRUE(time.wait_for_timers(3));
    auto won = winner.get_future();
    EXPECT_EQ(won.wait_for(20ms), std::future_status::timeout);
    // 2 s fires the short sleep. Index 1 means the right-hand operand won, and the 30 s sleep's
    // timer is withdrawn.
    time.advance(2s);
    ASSERT_EQ(won.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(won.get(), 1u);
    auto timer_fired = fired.get_future();
    EXPECT_EQ(timer_fired.wait_for(20ms), std::future_status::timeout);
    // Another 3 s brings virtual time to 5 s and fires the scheduled callback. With the 30 s timer
    // withdrawn, nothing remains pending.
    time.advance(3s);
    EXPECT_EQ(timer_fired.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(time.pending_timers(), 0u);
    EXPECT_FALSE(cancelled_fired);
}

TEST(SystemClock, TimersFireInRealTimeUnlessCancelled) {
    std::promise<void> fired;
    std::atomic<bool> cancelled_fired = false;
    const SteadyTime start = clock().steady_now();
    TimerHandle cancelled = clock().call_after(10ms, [&] { cancelled_fired = true; });
    cancelled.cancel();
    clock().call_after(30ms, [&] { fired.set_value(); });
    ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
    // Real time can only be bounded below, so the test checks at least 30 ms elapsed and allows up
    // to 5 s for the timer to fire.
    EXPECT_GE(clock().steady_now() - start, 30ms);
    EXPECT_FALSE(cancelled_fired);
}

}  // namespace
}  // namespace quarn::core
