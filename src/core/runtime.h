#pragma once
// The asynchronous runtime: an io_context run by a pool of worker threads, plus a separate pool
// for blocking work. Asio stays out of this header; coroutine helpers live in core/async.h.

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string_view>
#include <thread>

#include "core/clock.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace quarn::core {

struct RuntimeOptions {
    unsigned worker_threads = 0;    // 0: one per core, at least 2
    unsigned blocking_threads = 8;
};

// Starts a thread named `name` that runs io until it runs out of work or is stopped; a handler
// that throws is reported as a panic and the thread keeps serving the rest.
std::thread spawn_io_thread(std::string_view name, boost::asio::io_context& io,
                            std::source_location where = std::source_location::current());

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();  // stops the pools and joins every thread
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs task on a worker; an escaping exception is reported as a panic and ends that task only.
    void spawn(std::function<void()> task, std::source_location where = std::source_location::current());
    // Runs work on the blocking pool (file jobs, child processes), guarded the same way.
    void spawn_blocking(std::function<void()> work,
                        std::source_location where = std::source_location::current());
    // Runs task on a worker once delay has passed on clock(), unless cancelled first.
    TimerHandle schedule_after(Duration delay, std::function<void()> task,
                               std::source_location where = std::source_location::current());

    // Stops accepting work and joins the threads; idempotent.
    void shutdown();

    boost::asio::io_context& io();
    boost::asio::thread_pool& blocking_pool();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace quarn::core
