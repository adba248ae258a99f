#pragma once
// Awaiting an HTTP transfer from a coroutine on the runtime: the coroutine resumes on its own
// executor when the client's thread has finished the transfer (or, for an open transfer, has its
// head or the next piece of its body). Pulls in Asio (core/async.h).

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

// The head of an open transfer (HttpClient::open); its body is then read with read_async.
inline core::Task<HttpResult<HttpStreamResponse>> open_async(HttpClient& client, HttpRequest request) {
    auto initiation = [&client, &request](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        client.open(std::move(request), [handler = std::move(handler), executor](HttpResult<HttpStreamResponse> result) mutable {
            boost::asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    auto result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                       void(HttpResult<HttpStreamResponse>)>(initiation,
                                                                                            boost::asio::use_awaitable);
    co_return result;
}

// The next piece of an open transfer's body; the coroutine resumes on its own executor.
inline core::Task<HttpBodyStream::Piece> read_async(HttpBodyStream& body) {
    auto initiation = [&body](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        body.read([handler = std::move(handler), executor](HttpBodyStream::Piece piece) mutable {
            boost::asio::post(executor, [handler = std::move(handler), piece = std::move(piece)]() mutable {
                std::move(handler)(std::move(piece));
            });
        });
    };
    auto piece = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(HttpBodyStream::Piece)>(
        initiation, boost::asio::use_awaitable);
    co_return piece;
}

}  // namespace quarn::net
