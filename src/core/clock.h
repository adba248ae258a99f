#pragma once
// The one source of time: wall and steady readings and timers. The program reads the system's
// clocks; a test installs a ManualClock and moves time itself, so waits of seconds take none.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace quarn::core {

using Duration = std::chrono::steady_clock::duration;
using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Cancels its timer when cancel() is called; dropping the handle leaves the timer running.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    void cancel() {
        if (m_cancel) m_cancel();
    }

private:
    std::function<void()> m_cancel;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual WallTime wall_now() const = 0;
    virtual SteadyTime steady_now() const = 0;
    // Calls fn once `delay` has passed on this clock, unless cancelled first. fn runs on the
    // clock's own thread (the system clock) or inside ManualClock::advance: it must be short and
    // must not take a lock that the caller of advance() may hold.
    virtual TimerHandle call_after(Duration delay, std::function<void()> fn) = 0;
    // True for the system clock, whose waits the standard library and Asio can do directly.
    virtual bool is_system() const { return false; }
};

// The clock every module reads: the system's, unless a test installed another with ScopedClock.
Clock& clock();

// Milliseconds since the Unix epoch on the wall clock.
std::int64_t wall_millis();

// A clock that moves only when told. Both readings advance together.
class ManualClock final : public Clock {
public:
    ManualClock();  // starts at the system's current wall time
    explicit ManualClock(WallTime wall_start);
    ~ManualClock() override;

    WallTime wall_now() const override;
    SteadyTime steady_now() const override;
    TimerHandle call_after(Duration delay, std::function<void()> fn) override;

    // Moves time forward by `by`, running every timer that falls due on the way, in deadline order
    // and each at its own time, on the calling thread.
    void advance(Duration by);
    // Sets the wall reading alone, as a user or NTP changing the system time would.
    void set_wall(WallTime wall);
    std::size_t pending_timers() const;
    // Blocks (in real time, at most `limit`) until at least `count` timers are pending: how a
    // test knows a thread reached its wait before it advances.
    bool wait_for_timers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Installs `clock` as clock() for its own lifetime; for tests. Not nestable across threads.
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* m_previous;
};

// Waits on cv until pred holds or `timeout` has passed on clock(); pred's last answer. Whoever
// makes pred true notifies cv as usual.
template <typename Predicate>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Duration timeout,
              Predicate pred) {
    Clock& time = clock();
    if (time.is_system()) return cv.wait_for(lock, timeout, pred);
    // The timer sets the flag and notifies under the lock, so the waiter cannot return (and
    // destroy cv) between the two.
    auto expired = std::make_shared<bool>(false);
    std::mutex* mutex = lock.mutex();
    TimerHandle timer = time.call_after(timeout, [expired, &cv, mutex] {
        std::lock_guard guard(*mutex);
        *expired = true;
        cv.notify_all();
    });
    cv.wait(lock, [&] { return *expired || pred(); });
    lock.unlock();
    timer.cancel();
    lock.lock();
    return pred();
}

}  // namespace quarn::core
