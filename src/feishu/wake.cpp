#include "feishu/wake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quarn::feishu {

core::Task<void> Wake::wait(core::Duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (m_signals.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) || core::sleep_for(limit));
}

}  // namespace quarn::feishu
