#pragma once
// Inside the module: a coroutine's wait that another thread can cut short (a stop, a frame from
// the reader). A signal given before the wait is kept for it. Pulls in Asio.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/async.h"

namespace quarn::feishu {

class Wake {
public:
    explicit Wake(boost::asio::any_io_executor executor) : m_signals(std::move(executor), 1) {}

    void signal() { m_signals.try_send(boost::system::error_code()); }
    // Until a signal, or until `limit` has passed on core's clock.
    core::Task<void> wait(core::Duration limit);

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> m_signals;
};

}  // namespace quarn::feishu
