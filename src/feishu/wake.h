#pragma once
// Inside the module: a coroutine's wait that another thread can cut short (a stop, a frame from
// the reader). A signal given before the wait is kept for it. A wait may also end early after a
// time-out of an earlier wait raced its signal: callers look again at what they wait for. Pulls in
// Asio.

#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/async.h"

namespace quarn::feishu {

class Wake {
public:
    explicit Wake(boost::asio::any_io_executor executor);

    void signal();
    // Until a signal, or until `limit` has passed on core's clock.
    core::Task<void> wait(core::Duration limit);

private:
    using Signals = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // Shared with the time-out, which may fire after the wait has ended.
    std::shared_ptr<Signals> m_signals;
};

}  // namespace quarn::feishu
