/*
 * Every module's time comes from clock(), which returns a test-installed clock if one is set and
 * otherwise a lazily built system clock whose timers run on an I/O thread of their own.
 * ManualClock keeps both readings and a deadline-ordered timer queue in a shared State and runs
 * due timers only inside advance(), on the caller's thread. Its timer handles reach that State
 * through a weak pointer, so a handle kept past the clock does nothing. ScopedClock swaps the
 * installed pointer in and restores the previous one when destroyed.
 */
#include "core/clock.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/runtime.h"
#include "core/thread.h"

namespace quarn::core {
namespace {

namespace asio = boost::asio;

// The system's clocks; its timers run on one thread of their own, started at the first timer.
class SystemClock final : public Clock {
public:
    // No timer ever started the thread, so there is nothing to stop; otherwise dropping the guard
    // and stopping the context end its run loop, and a destructor running on that very thread
    // skips joining itself.
    ~SystemClock() override {
        if (!m_thread.joinable()) return;
        m_guard.reset();
        m_io.stop();
        if (m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    }

    WallTime wall_now() const override { return std::chrono::system_clock::now(); }
    SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
    bool is_system() const override { return true; }

    TimerHandle call_after(Duration delay, std::function<void()> fn) override {
        // call_once starts the thread at the first timer, exactly once even under concurrent first
        // calls.
        std::call_once(m_started, [this] { m_thread = spawn_io_thread("quarn-clock", m_io); });
        // Shared by the wait handler and the cancel closure, so the timer lives until both are
        // done with it.
        auto timer = std::make_shared<asio::steady_timer>(m_io, delay);
        // The flag makes cancel() final even when the expiry is already queued.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        timer->async_wait([timer, cancelled, fn = std::move(fn)](const boost::system::error_code& error) {
            if (!error && !cancelled->load()) run_guarded(fn, std::source_location::current());
        });
        return TimerHandle([timer, cancelled, this] {
            cancelled->store(true);
            // The timer itself is touched only on the clock's thread; the flag set just before
            // covers an expiry already queued.
            asio::post(m_io, [timer] { timer->cancel(); });
        });
    }

private:
    asio::io_context m_io;
    // Keeps run() from returning while no timer is pending.
    asio::executor_work_guard<asio::io_context::executor_type> m_guard{m_io.get_executor()};
    std::once_flag m_started;
    std::thread m_thread;
};

SystemClock& system_clock_instance() {
    static SystemClock instance;
    return instance;
}

// Null means the system clock; only ScopedClock writes it.
std::atomic<Clock*> installed_clock{nullptr};

}  // namespace

Clock& clock() {
    Clock* installed = installed_clock.load(std::memory_order_acquire);
    return installed ? *installed : system_clock_instance();
}

std::int64_t wall_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock().wall_now().time_since_epoch()).count();
}

struct ManualClock::State {
    struct Timer {
        std::uint64_t id;
        std::function<void()> fn;
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    WallTime wall;
    SteadyTime steady;
    // Deadline, then creation order: timers due at one instant run in the order they were set.
    std::multimap<std::pair<SteadyTime, std::uint64_t>, Timer> timers;
    std::uint64_t next_id = 1;
    // Id of the timer whose fn advance() is running, 0 when none; ids start at 1, so 0 never names
    // a timer.
    std::uint64_t running_id = 0;
    std::thread::id running_thread;

    void cancel(std::uint64_t id) {
        std::unique_lock lock(mutex);
        for (auto it = timers.begin(); it != timers.end(); ++it) {
            if (it->second.id == id) {
                timers.erase(it);
                changed.notify_all();
                return;
            }
        }
        // Already running on another thread: wait it out, so nothing it touches is used after
        // cancel() returns.
        if (running_thread != std::this_thread::get_id())
            changed.wait(lock, [&] { return running_id != id; });
    }
};

ManualClock::ManualClock() : ManualClock(std::chrono::system_clock::now()) {}

ManualClock::ManualClock(WallTime wall_start) : m_state(std::make_shared<State>()) {
    m_state->wall = wall_start;
    // A steady reading far from zero, so code that subtracts durations from it stays positive.
    m_state->steady = SteadyTime(std::chrono::hours(24 * 365));
}

ManualClock::~ManualClock() = default;

WallTime ManualClock::wall_now() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->wall;
}

SteadyTime ManualClock::steady_now() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->steady;
}

TimerHandle ManualClock::call_after(Duration delay, std::function<void()> fn) {
    std::lock_guard lock(m_state->mutex);
    std::uint64_t id = m_state->next_id++;
    // A negative delay is clamped to zero, so the timer is due now and runs on the next advance,
    // even advance(0).
    SteadyTime due = m_state->steady + std::max(delay, Duration::zero());
    m_state->timers.emplace(std::pair{due, id}, State::Timer{id, std::move(fn)});
    m_state->changed.notify_all();
    return TimerHandle([weak = std::weak_ptr<State>(m_state), id] {
        if (auto state = weak.lock()) state->cancel(id);
    });
}

// Example: with timers at +1s and +3s, advance(2s) runs the first with steady at +1s, then stops
// with steady at +2s. The lock is released around each fn and the queue head is re-read each pass,
// so a timer fn sets for a time up to `end` also runs in this call.
void ManualClock::advance(Duration by) {
    std::unique_lock lock(m_state->mutex);
    const SteadyTime end = m_state->steady + by;
    for (;;) {
        auto next = m_state->timers.begin();
        if (next == m_state->timers.end() || next->first.first > end) break;
        const SteadyTime due = next->first.first;
        // Wall moves by the same step as steady, keeping any offset set_wall made.
        m_state->wall += due - m_state->steady;
        m_state->steady = due;
        State::Timer timer = std::move(next->second);
        m_state->timers.erase(next);
        // Recorded before unlocking so a concurrent cancel(id) sees the timer as running and
        // waits.
        m_state->running_id = timer.id;
        m_state->running_thread = std::this_thread::get_id();
        lock.unlock();
        run_guarded(timer.fn, std::source_location::current());
        lock.lock();
        m_state->running_id = 0;
        m_state->running_thread = {};
        // Wakes cancellers waiting on this timer and wait_for_timers callers.
        m_state->changed.notify_all();
    }
    // After the last due timer, both readings move the rest of the way to `end`.
    m_state->wall += end - m_state->steady;
    m_state->steady = end;
}

void ManualClock::set_wall(WallTime wall) {
    std::lock_guard lock(m_state->mutex);
    // Steady time and pending timers are untouched.
    m_state->wall = wall;
}

std::size_t ManualClock::pending_timers() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->timers.size();
}

bool ManualClock::wait_for_timers(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    // Timed in real time, not on this clock; false when `limit` passes first. call_after notifies
    // `changed`, which wakes this wait.
    return m_state->changed.wait_for(lock, limit, [&] { return m_state->timers.size() >= count; });
}

// exchange hands back the clock installed before, which the destructor puts back, so scopes on one
// thread unwind correctly when destroyed in reverse order.
ScopedClock::ScopedClock(Clock& clock) : m_previous(installed_clock.exchange(&clock)) {}

ScopedClock::~ScopedClock() { installed_clock.store(m_previous); }

}  // namespace quarn::core
