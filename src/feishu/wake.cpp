#include "feishu/wake.h"

#include <boost/asio/as_tuple.hpp>

namespace quarn::feishu {

Wake::Wake(boost::asio::any_io_executor executor) : m_signals(std::make_shared<Signals>(std::move(executor), 1)) {}

void Wake::signal() { m_signals->try_send(boost::system::error_code()); }

core::Task<void> Wake::wait(core::Duration limit) {
    // The time-out is one more signal rather than a second operation raced against the channel.
    std::weak_ptr<Signals> signals = m_signals;
    core::TimerHandle timeout = core::clock().call_after(limit, [signals] {
        if (auto alive = signals.lock()) alive->try_send(boost::system::error_code());
    });
    co_await m_signals->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    timeout.cancel();
}

}  // namespace quarn::feishu
