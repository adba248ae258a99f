#pragma once
// Awaiting an HTTP transfer from a coroutine on the runtime: the coroutine resumes on its own
// executor when the client's thread has finished the transfer. Pulls in Asio (core/async.h).

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

#include "core/async.h"
#include "net/http_client.h"

namespace quarn::net {

inline core::Task<HttpResult<HttpResponse>> send_async(HttpClient& client, HttpRequest request) {
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such temporaries twice.
    auto initiation = [&client, &request](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        client.start(std::move(request), [handler = std::move(handler), executor](HttpResult<HttpResponse> result) mutable {
            boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(HttpResult<HttpResponse>)>(initiation,
                                                                                        boost::asio::use_awaitable);
    co_return result;
}

}  // namespace quarn::net
