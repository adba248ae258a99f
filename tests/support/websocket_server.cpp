/*
 * Serves each loopback connection by reading one HTTP request, recording it and asking the route
 * for a script. A refusal is written as a plain HTTP response; otherwise the WebSocket handshake
 * is accepted and the script's steps are played in order. Each step reports whether the connection
 * is still usable, and the first false ends it. After the last step the server keeps reading and
 * recording messages until the client closes or a read fails. Upgrade requests, messages, client
 * close codes and the pong count are shared between connection coroutines and the accessors under
 * one mutex in Impl.
 */
#include "support/websocket_server.h"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "support/loopback_server.h"

namespace quarn::testing {
namespace {

using namespace detail;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Largest message a connection will read: 64 << 20 = 67,108,864 bytes.
constexpr std::size_t kMessageLimit = 64u << 20;

}  // namespace

// State behind ScriptedWebSocketServer. The mutex guards the four records, which connection
// coroutines append to while test code copies them out through the accessors.
struct ScriptedWebSocketServer::Impl {
    WebSocketRoute route;
    LoopbackServer server;
    mutable std::mutex mutex;
    std::vector<RecordedRequest> upgrades;
    std::vector<ReceivedMessage> received;
    std::vector<std::uint16_t> close_codes;
    std::size_t pongs = 0;

    // The TLS identity, when given, goes to the loopback server; url() then reports "wss".
    Impl(WebSocketRoute r, const std::optional<TlsIdentity>& tls) : route(std::move(r)), server(tls) {}

    // Records the code from the close frame the client sent, as the stream reports it after the
    // close.
    template <class Socket>
    void note_close(const Socket& ws) {
        std::lock_guard lock(mutex);
        close_codes.push_back(static_cast<std::uint16_t>(ws.reason().code));
    }

    // Reads one message and records it; false when the connection ended (a close is recorded).
    template <class Socket>
    asio::awaitable<bool> read_one(Socket& ws, ReceivedMessage& message) {
        beast::flat_buffer data;
        auto [error, size] = co_await ws.async_read(data, kAwait);
        if (error) {
            // Only a clean close handshake adds a close code; a dropped or failed connection
            // records nothing.
            if (error == websocket::error::closed) note_close(ws);
            co_return false;
        }
        // The stream reports text or binary for the whole message; binary is set whenever it was
        // not text.
        message = ReceivedMessage{!ws.got_text(), beast::buffers_to_string(data.data())};
        std::lock_guard lock(mutex);
        received.push_back(message);
        co_return true;
    }

    // Answers a non-upgraded request over HTTP/1.1 (the 11) with the script's status, or 400 when
    // none is set, plus its headers and body.
    template <class Stream>
    asio::awaitable<void> refuse(Stream& stream, const WebSocketScript& script) {
        http::response<http::string_body> answer(static_cast<http::status>(script.refuse_status.value_or(400)), 11);
        for (const auto& [name, value] : script.refuse_headers) answer.set(name, value);
        answer.body() = script.refuse_body;
        // The connection is not kept alive. After the response, the send side is shut down so the
        // client sees the end of the stream; a shutdown error is ignored.
        answer.keep_alive(false);
        answer.prepare_payload();
        co_await http::async_write(stream, answer, kAwait);
        boost::system::error_code ignored;
        socket_of(stream).shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Plays one step; false when the connection is over.
    template <class Stream, class Socket>
    asio::awaitable<bool> play(Stream& stream, Socket& ws, const WebSocketStep& step) {
        using Kind = WebSocketStep::Kind;
        // Holds the outcome of every write in the switch; each case returns false on error so the
        // connection is abandoned.
        boost::system::error_code error;
        switch (step.kind) {
            case Kind::text:
            case Kind::binary:
                // The same stream flag picks text or binary for this write and later ones until it
                // is changed again.
                ws.text(step.kind == Kind::text);
                std::tie(error, std::ignore) = co_await ws.async_write(asio::buffer(step.data), kAwait);
                co_return !error;
            case Kind::ping:
                std::tie(error) = co_await ws.async_ping(websocket::ping_data(step.data), kAwait);
                co_return !error;
            // One message is read and recorded; the step fails only when the connection ended.
            case Kind::receive: {
                ReceivedMessage message;
                co_return co_await read_one(ws, message);
            }
            // Loops over messages, each recorded by read_one, and stops at the first text message
            // containing step.data. Binary messages never match, even when their bytes contain it.
            case Kind::await_text:
                for (;;) {
                    ReceivedMessage message;
                    if (!co_await read_one(ws, message)) co_return false;
                    if (!message.binary && message.data.find(step.data) != std::string::npos) co_return true;
                }
            case Kind::close:
                // Sends a close frame with the step's code and reason. The result is false either
                // way, so no later step runs and the remaining messages are not drained.
                co_await ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(step.close_code), step.data), kAwait);
                co_return false;
            case Kind::silence: {
                // Waits on a timer bound to this coroutine's executor. No read runs meanwhile, so
                // control frames from the client are not processed.
                asio::steady_timer wait(co_await asio::this_coro::executor, step.duration);
                co_await wait.async_wait(kAwait);
                co_return true;
            }
            case Kind::cut_frame: {
                // A binary frame announcing 256 bytes, of which ten arrive.
                static const std::string start = std::string("\x82\x7e\x01\x00", 4) + std::string(10, 'x');
                co_await asio::async_write(stream, asio::buffer(start), kAwait);
                // Falls into drop, so the TCP connection closes right after the partial frame.
                [[fallthrough]];
            }
            case Kind::drop:
                // Closes the raw socket beneath any TLS layer without a close frame; the close
                // error is ignored.
                socket_of(stream).close(error);
                co_return false;
            case Kind::echo:
            case Kind::answer:
                for (;;) {
                    ReceivedMessage message;
                    if (!co_await read_one(ws, message)) co_return false;
                    const bool echo = step.kind == Kind::echo;
                    // Echo mirrors the message's type; answer always replies with a text frame
                    // holding step.data.
                    ws.binary(echo && message.binary);
                    const std::string& reply = echo ? message.data : step.data;
                    std::tie(error, std::ignore) = co_await ws.async_write(asio::buffer(reply), kAwait);
                    if (error) co_return false;
                }
            // Like await_text, but every message first gets the responder's replies, each as a
            // text frame. The check runs after the replies, so the message that ends the step is
            // also answered.
            case Kind::respond:
                for (;;) {
                    ReceivedMessage message;
                    if (!co_await read_one(ws, message)) co_return false;
                    ws.text(true);
                    for (const std::string& reply : step.responder(message)) {
                        std::tie(error, std::ignore) = co_await ws.async_write(asio::buffer(reply), kAwait);
                        if (error) co_return false;
                    }
                    if (!message.binary && message.data.find(step.data) != std::string::npos) co_return true;
                }
        }
        // Reached only for a kind that no case handles; the connection then ends.
        co_return false;
    }

    template <class Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Accepts request headers up to 64 KiB.
        parser.header_limit(64 * 1024);
        auto [error, read] = co_await http::async_read(stream, buffer, parser, kAwait);
        // A failed or incomplete read records nothing and ends the connection.
        if (error) co_return;
        const auto& request = parser.get();
        RecordedRequest recorded;
        recorded.method = std::string(request.method_string());
        recorded.target = std::string(request.target());
        for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
        {
            std::lock_guard lock(mutex);
            upgrades.push_back(recorded);
        }
        // The route sees the same recorded copy that was stored. It is called outside the lock.
        WebSocketScript script = route(recorded);
        // A request without upgrade headers is refused even when the script holds steps; the
        // status then falls back to 400.
        if (script.refuse_status || !websocket::is_upgrade(request)) {
            co_await refuse(stream, script);
            co_return;
        }

        websocket::stream<Stream&> ws(stream);
        ws.read_message_max(kMessageLimit);
        // Counts pong frames from the client, such as answers to ping steps. The callback runs
        // during reads, so pongs are counted only while something is reading.
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lock(mutex);
            ++pongs;
        });
        // The handshake reuses the request already parsed above instead of reading it again. A
        // non-zero error means the handshake failed, and the connection is abandoned without
        // playing any step.
        auto [accepted] = co_await ws.async_accept(request, kAwait);
        if (accepted) co_return;
        for (const auto& step : script.steps)
            if (!co_await play(stream, ws, step)) co_return;
        ReceivedMessage message;
        // Drains and records everything until the client closes or the connection fails; a clean
        // close also records its code.
        while (co_await read_one(ws, message)) {
        }
    }
};

ScriptedWebSocketServer::ScriptedWebSocketServer(WebSocketRoute route, std::optional<TlsIdentity> tls)
    : m_impl(std::make_unique<Impl>(std::move(route), tls)) {
    // Each accepted connection, plain or TLS, is handed to serve. The lambda holds a raw Impl
    // pointer, which stays valid because m_impl lives as long as the server object.
    m_impl->server.start("test-websocket", [impl = m_impl.get()](auto& stream) { return impl->serve(stream); });
}

// The server is stopped in the destructor body, before m_impl (and with it Impl's route and
// records) is destroyed.
ScriptedWebSocketServer::~ScriptedWebSocketServer() { m_impl->server.stop(); }

std::uint16_t ScriptedWebSocketServer::port() const { return m_impl->server.port(); }

std::string ScriptedWebSocketServer::url(std::string_view path, std::string_view host) const {
    return fmt::format("{}://{}:{}{}", m_impl->server.tls() ? "wss" : "ws", host, port(), path);
}

std::vector<RecordedRequest> ScriptedWebSocketServer::upgrades() const {
    std::lock_guard lock(m_impl->mutex);
    // Returned by value while locked, so the caller gets a snapshot that later connections do not
    // change.
    return m_impl->upgrades;
}

std::vector<ReceivedMessage> ScriptedWebSocketServer::received() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

std::size_t ScriptedWebSocketServer::pongs() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->pongs;
}

std::vector<std::uint16_t> ScriptedWebSocketServer::client_close_codes() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->close_codes;
}

std::size_t ScriptedWebSocketServer::open_connections() const { return m_impl->server.open_connections(); }

}  // namespace quarn::testing
