#pragma once
// Wakes one waiting coroutine from any thread; a ring that comes before the wait is kept, so a
// waiter that looks at its sources after every wake-up never misses one. Waits are bounded on
// core::clock(), so tests move past them on a ManualClock. The ring and the time-out race through
// one claim, never through Asio's cancellation slots, which are not safe across the runtime's
// threads.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "core/async.h"

namespace quarn::recording_card {

class Waker {
public:
    explicit Waker(boost::asio::any_io_executor executor) : m_executor(std::move(executor)) {}

    void ring() {
        std::shared_ptr<Wait> waiter;
        {
            std::lock_guard lock(m_mutex);
            waiter = std::move(m_waiter);
            m_waiter.reset();
            if (!waiter || !waiter->claim()) {
                m_rung = true;
                return;
            }
        }
        waiter->finish(true);
    }

    // True when rung, false when `limit` passed first.
    core::Task<bool> wait_for(core::Duration limit) {
        auto initiation = [this, limit](auto handler) {
            // A ring may resume the waiter, and free this closure, as soon as the wait is
            // registered: nothing of the closure is read after that.
            const core::Duration bound = limit;
            auto wait = std::make_shared<HandlerWait<decltype(handler)>>(std::move(handler), m_executor);
            {
                std::lock_guard lock(m_mutex);
                if (m_rung) {
                    m_rung = false;
                    wait->claim();
                } else {
                    m_waiter = wait;
                }
            }
            if (wait->claimed())
                wait->finish(true);
            else
                wait->arm(wait, bound);
        };
        co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
            std::move(initiation), boost::asio::use_awaitable);
    }

private:
    struct Wait {
        virtual ~Wait() = default;
        bool claim() { return !m_done.exchange(true); }
        bool claimed() const { return m_done.load(); }
        virtual void finish(bool rung) = 0;

        // Once armed, the timer may fire on another thread and resume the waiter, which frees
        // the closure that armed it: only this object, held by the timer, is used from then on.
        void arm(std::shared_ptr<Wait> self, core::Duration limit) {
            core::TimerHandle timer = core::clock().call_after(limit, [self = std::move(self)] {
                if (self->claim()) self->finish(false);
            });
            std::lock_guard lock(m_timer_lock);
            if (claimed() && m_finished) {
                timer.cancel();
                return;
            }
            m_timer.emplace(std::move(timer));
        }
        void cancel_timer() {
            std::optional<core::TimerHandle> timer;
            {
                std::lock_guard lock(m_timer_lock);
                m_finished = true;
                timer.swap(m_timer);
            }
            if (timer) timer->cancel();
        }

        std::atomic<bool> m_done = false;
        std::mutex m_timer_lock;
        std::optional<core::TimerHandle> m_timer;
        bool m_finished = false;
    };

    template <typename Handler>
    struct HandlerWait final : Wait {
        HandlerWait(Handler h, boost::asio::any_io_executor fallback) : handler(std::move(h)), executor(std::move(fallback)) {}
        void finish(bool rung) override {
            cancel_timer();
            auto target = boost::asio::get_associated_executor(handler, executor);
            boost::asio::post(target, [h = std::move(handler), rung]() mutable { std::move(h)(rung); });
        }
        Handler handler;
        boost::asio::any_io_executor executor;
    };

    boost::asio::any_io_executor m_executor;
    std::mutex m_mutex;
    bool m_rung = false;
    std::shared_ptr<Wait> m_waiter;
};

}  // namespace quarn::recording_card
