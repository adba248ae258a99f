/*
 * Runs callbacks on two sets of threads: workers that each call run() on one shared io_context,
 * and an asio thread_pool for blocking work. State owns both. Its work guard keeps the workers'
 * run() from returning while the queue is empty, until shutdown() drops it, stops the context and
 * joins the workers and then the pool. Timers use the io_context when clock() is the system clock,
 * and the clock's own call_after otherwise.
 */
#include "core/runtime.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/thread.h"

namespace quarn::core {

namespace asio = boost::asio;

std::thread spawn_io_thread(std::string_view name, asio::io_context& io, std::source_location where) {
    // io is taken by reference, so it must outlive the thread. An exception ends one run() call,
    // and the loop then calls run() again, so the thread ends only when run() returns normally.
    return spawn_named_thread(name, [&io, where] {
        for (;;) {
            try {
                io.run();
                return;
            } catch (...) {
                report_panic(report_current_exception(where));
            }
        }
    }, where);
}

struct Runtime::State {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    asio::thread_pool blocking;
    std::vector<std::thread> workers;
    bool stopped = false;

    explicit State(unsigned blocking_threads) : blocking(blocking_threads) {}
};

Runtime::Runtime(RuntimeOptions options)
    : m_state(std::make_unique<State>(std::max(1u, options.blocking_threads))) {
    unsigned workers = options.worker_threads;
    // hardware_concurrency() returns 0 when the count is unknown; the floor keeps at least two
    // workers.
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
        m_state->workers.push_back(spawn_io_thread("quarn-worker", m_state->io));
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    if (m_state->stopped) return;
    m_state->stopped = true;
    // Dropping the guard alone would let the workers drain the queue first; stop() makes run()
    // return without running the handlers still queued. A worker calling this would be joining
    // itself, which throws.
    m_state->guard.reset();
    m_state->io.stop();
    for (auto& worker : m_state->workers) worker.join();
    // Posted blocking work still runs to its end before join() returns.
    m_state->blocking.join();
}

void Runtime::spawn(std::function<void()> task, std::source_location where) {
    asio::post(m_state->io, [task = std::move(task), where] { run_guarded(task, where); });
}

void Runtime::spawn_blocking(std::function<void()> work, std::source_location where) {
    asio::post(m_state->blocking, [work = std::move(work), where] { run_guarded(work, where); });
}

TimerHandle Runtime::schedule_after(Duration delay, std::function<void()> task, std::source_location where) {
    // The flag makes cancel() final: the posted cancel may run after the timer expired and its
    // handler was already queued, and then only the flag keeps the task from running.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    if (Clock& time = clock(); !time.is_system()) {
        TimerHandle timer = time.call_after(delay, [this, cancelled, task = std::move(task), where]() mutable {
            spawn([cancelled, task = std::move(task)] {
                if (!cancelled->load()) task();
            }, where);
        });
        return TimerHandle([timer, cancelled]() mutable {
            cancelled->store(true);
            timer.cancel();
        });
    }
    // Each handler's copy of the shared pointer keeps the timer alive until the wait completes,
    // whether it expired or was cancelled.
    auto timer = std::make_shared<asio::steady_timer>(m_state->io, delay);
    timer->async_wait([timer, cancelled, task = std::move(task), where](const boost::system::error_code& error) {
        if (!error && !cancelled->load()) run_guarded(task, where);
    });
    return TimerHandle([timer, cancelled, &io = m_state->io] {
        cancelled->store(true);
        // A cancelled wait completes with an error, which the handler checks before it runs the
        // task.
        asio::post(io, [timer] { timer->cancel(); });
    });
}

asio::io_context& Runtime::io() { return m_state->io; }
asio::thread_pool& Runtime::blocking_pool() { return m_state->blocking; }

}  // namespace quarn::core
