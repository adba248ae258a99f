#pragma once
// Wakes one waiting coroutine from any thread; a ring that comes before the wait is kept, so a
// waiter that looks at its sources after every wake-up never misses one. Waits are bounded on
// core::clock(), so tests move past them on a ManualClock.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/async.h"

namespace quarn::recording_card {

class Waker {
public:
    explicit Waker(boost::asio::any_io_executor executor) : m_channel(std::move(executor), 1) {}

    void ring() { m_channel.try_send(boost::system::error_code()); }

    // True when rung, false when `limit` passed first.
    core::Task<bool> wait_for(core::Duration limit) {
        using namespace boost::asio::experimental::awaitable_operators;
        auto rung = m_channel.async_receive(boost::asio::use_awaitable);
        auto slept = core::sleep_for(limit);
        auto first = co_await (std::move(rung) || std::move(slept));
        co_return first.index() == 0;
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_channel;
};

}  // namespace quarn::recording_card
