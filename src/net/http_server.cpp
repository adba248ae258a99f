// The loopback HTTP server: an accept loop and one coroutine per connection, all on one thread of
// the server's own, as an event loop serves; a handler answers through a Responder, which posts
// the answer back to its connection's strand.

#include "net/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "core/thread.h"
#include "logging/logging.h"

namespace quarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kCopyChunk = 256 * 1024;
constexpr auto kStopWait = std::chrono::seconds(5);
// Before closing, what the client still sends (a body that was refused unread) is read and
// dropped for this long, this much at most: closing with unread bytes would reset the
// connection, and the client could lose the answer it was sent.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1u << 20;
constexpr std::chrono::milliseconds kFirstAcceptBackoff{50};
constexpr std::chrono::milliseconds kLastAcceptBackoff{1000};

bool has_no_body(int status) { return status / 100 == 1 || status == 204 || status == 304; }

void set_cork(tcp::socket& socket, bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

}  // namespace

ServerResponse ServerResponse::text(int status, std::string body, std::string content_type) {
    ServerResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", std::move(content_type));
    response.body = std::move(body);
    return response;
}

Responder::Responder(std::move_only_function<void(ServerResponse)> send) : m_send(std::move(send)) {}
Responder::Responder(Responder&& other) noexcept : m_send(std::exchange(other.m_send, nullptr)) {}
Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        if (m_send) (*this)(ServerResponse::text(500, "no answer"));
        m_send = std::exchange(other.m_send, nullptr);
    }
    return *this;
}
Responder::~Responder() {
    if (m_send) (*this)(ServerResponse::text(500, "no answer"));
}

void Responder::operator()(ServerResponse response) {
    if (!m_send) return;
    auto send = std::exchange(m_send, nullptr);
    send(std::move(response));
}

namespace {

using Clock = std::chrono::steady_clock;

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Strand s, tcp::socket socket)
        : strand(s), stream(std::move(socket)), wake(s, asio::steady_timer::time_point::max()),
          lifetime(s, asio::steady_timer::time_point::max()), watch(s, asio::steady_timer::time_point::max()) {}

    // Ends the connection at once, also in the middle of an answer; on the strand.
    void end() {
        stopped = true;
        error_code ignored;
        stream.socket().close(ignored);
        wake.cancel();
        watch.cancel();
    }

    Strand strand;
    beast::tcp_stream stream;
    asio::steady_timer wake;      // cancelled when the answer arrives or the server stops
    asio::steady_timer lifetime;  // the connection's time limit
    asio::steady_timer watch;     // a file body's progress, see watch_progress
    Clock::time_point last_progress;
    std::uint64_t watched_body = 0;  // which body the watch belongs to; 0: none
    std::uint64_t bodies = 0;
    std::optional<ServerResponse> answer;
    bool stopped = false;
};

}  // namespace

struct HttpServer::Core {
    Core(ServerHandler h, HttpServerOptions o)
        : handler(std::move(h)), options(o), accept_strand(asio::make_strand(io)), acceptor(accept_strand),
          backoff(accept_strand) {}

    // One thread serves every connection. On the runtime's pool each readiness, timer and answer
    // could wake another worker: about a millisecond per request on a busy machine, three times
    // nginx's time for a short range.
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
    ServerHandler handler;
    HttpServerOptions options;
    Strand accept_strand;
    tcp::acceptor acceptor;
    asio::steady_timer backoff;  // between accepts while descriptors run out
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, std::weak_ptr<Connection>> open;
    std::uint64_t next_id = 0;
    bool stopping = false;
    bool accepting = false;
};

namespace {

using Core = HttpServer::Core;

ServerRequest head_of(const http::request<http::string_body>& message) {
    ServerRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
    return request;
}

enum class Peer { waiting, sent_more, gone };

// What a readable socket means while no request is being read: the peer closed (or reset) it, or
// it sent its next request early.
Peer peer_after_readable(tcp::socket& socket) {
    char byte;
    for (;;) {
        ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0) return Peer::sent_more;
        if (got == 0) return Peer::gone;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Peer::waiting : Peer::gone;
    }
}

// Ends the connection once a file body has made no progress for the idle time. One timer per
// body, armed when the socket first fills and moved on only when it fires: a socket that fills
// thousands of times per body costs no timer each time.
void watch_progress(Connection& c, std::chrono::milliseconds idle, Clock::time_point due) {
    c.watch.expires_at(due);
    c.watch.async_wait([weak = c.weak_from_this(), idle, body = c.watched_body](error_code error) {
        auto connection = weak.lock();
        if (error || !connection || connection->watched_body != body || connection->stopped) return;
        const auto next = connection->last_progress + idle;
        if (Clock::now() >= next) return connection->end();
        watch_progress(*connection, idle, next);
    });
}

// The rest of a file straight from the page cache to the socket, driven by the socket's
// readiness; the progress watch bounds a peer that stops taking bytes.
asio::awaitable<bool> send_file(Connection& c, BodySource::FileSpan span, std::chrono::milliseconds idle) {
    auto& socket = c.stream.socket();
    socket.native_non_blocking(true);
    off_t offset = static_cast<off_t>(span.offset);
    std::uint64_t left = span.length;
    c.last_progress = Clock::now();
    bool ok = true;
    while (ok && left > 0) {
        ssize_t sent = ::sendfile(socket.native_handle(), span.fd, &offset, std::min<std::uint64_t>(left, 1u << 30));
        if (sent > 0) {
            left -= static_cast<std::uint64_t>(sent);
            c.last_progress = Clock::now();
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (c.watched_body == 0) {
                c.watched_body = ++c.bodies;
                watch_progress(c, idle, c.last_progress + idle);
            }
            auto [error] = co_await socket.async_wait(tcp::socket::wait_write, kAwait);
            ok = !error && !c.stopped;
        } else {
            ok = false;  // the file shrank or failed, or the peer left
        }
    }
    if (c.watched_body != 0) {
        c.watched_body = 0;
        c.watch.cancel();
    }
    co_return ok;
}

asio::awaitable<bool> write_bytes(Connection& c, std::string_view bytes, std::chrono::milliseconds idle) {
    c.stream.expires_after(idle);
    auto [error, written] = co_await asio::async_write(c.stream, asio::buffer(bytes.data(), bytes.size()), kAwait);
    co_return !error && !c.stopped;
}

// Writes one answer; false when the connection cannot go on.
asio::awaitable<bool> send_response(Connection& c, ServerResponse& response, bool head, bool keep,
                                    std::chrono::milliseconds idle) {
    const std::uint64_t length = response.source ? response.source_length : response.body.size();
    const auto phrase = reason_phrase(response.status);
    std::string text = fmt::format("HTTP/1.1 {} {}\r\n", response.status, phrase.value_or("Unknown"));
    for (const auto& [name, value] : response.headers) text += fmt::format("{}: {}\r\n", name, value);
    if (!has_no_body(response.status) && !find_header(response.headers, "content-length"))
        text += fmt::format("Content-Length: {}\r\n", length);
    if (!keep) text += "Connection: close\r\n";
    text += "\r\n";
    const bool with_body = !head && !has_no_body(response.status);
    if (with_body && !response.source) text += response.body;

    // Headers and body leave in full segments.
    set_cork(c.stream.socket(), true);
    bool ok = co_await write_bytes(c, text, idle);
    if (ok && with_body && response.source) {
        std::vector<char> chunk;
        std::uint64_t left = length;
        while (ok && left > 0) {
            if (auto span = response.source->take_file_rest()) {
                span->length = std::min(span->length, left);
                ok = co_await send_file(c, *span, idle);
                break;
            }
            chunk.resize(kCopyChunk);
            auto got = response.source->read(std::span<char>(chunk.data(), std::min<std::uint64_t>(chunk.size(), left)));
            if (!got || *got == 0) {
                ok = false;  // shorter than announced: the peer must see it broken off
                break;
            }
            left -= *got;
            ok = co_await write_bytes(c, std::string_view(chunk.data(), *got), idle);
        }
    }
    if (c.stream.socket().is_open()) set_cork(c.stream.socket(), false);
    co_return ok;
}

// A refusal the connection ends with (malformed or too large requests).
asio::awaitable<void> refuse(Core& core, Connection& c, int status) {
    std::optional<ServerResponse> response;
    if (core.options.refusal) core::run_guarded([&] { response = core.options.refusal(status); }, std::source_location::current());
    if (!response) response = ServerResponse::text(status, std::string(reason_phrase(status).value_or("Error")));
    co_await send_response(c, *response, false, false, core.options.idle_timeout);
}

enum class ReadEnd { ok, refused, closed };

// Reads the head (when a screen looks at it first) or the whole request; refuses what cannot be read.
asio::awaitable<ReadEnd> read_request(Core& core, Connection& c, beast::flat_buffer& buffer,
                                      http::request_parser<http::string_body>& parser, bool head_only) {
    c.stream.expires_after(core.options.idle_timeout);
    auto [error, read] = head_only ? co_await http::async_read_header(c.stream, buffer, parser, kAwait)
                                   : co_await http::async_read(c.stream, buffer, parser, kAwait);
    if (c.stopped) co_return ReadEnd::closed;
    if (!error) co_return ReadEnd::ok;
    if (error == http::error::header_limit) {
        co_await refuse(core, c, 431);
        co_return ReadEnd::refused;
    }
    if (error == http::error::body_limit) {
        co_await refuse(core, c, 413);
        co_return ReadEnd::refused;
    }
    if (error == http::error::end_of_stream || error == beast::error::timeout || error == asio::error::eof ||
        error == asio::error::connection_reset || error == asio::error::operation_aborted)
        co_return ReadEnd::closed;
    co_await refuse(core, c, 400);
    co_return ReadEnd::refused;
}

asio::awaitable<void> linger_before_close(Connection& c) {
    error_code ignored;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    c.stream.expires_after(kLingerTime);
    std::array<char, 16384> sink;
    std::size_t left = kLingerBytes;
    while (left > 0 && !c.stopped) {
        auto [error, got] = co_await c.stream.async_read_some(asio::buffer(sink), kAwait);
        if (error) break;
        left -= std::min(left, got);
    }
}

// Waits for the handler's answer, at most the idle time, watching whether the peer leaves.
// False when the connection is over.
asio::awaitable<bool> await_answer(Connection& c, std::chrono::milliseconds idle) {
    c.wake.expires_after(idle);
    bool watch_peer = true;
    while (!c.answer && !c.stopped) {
        if (!watch_peer) {
            auto [waited] = co_await c.wake.async_wait(kAwait);
            if (!waited) break;  // the limit passed
            continue;
        }
        auto outcome = co_await (c.wake.async_wait(kAwait) || c.stream.socket().async_wait(tcp::socket::wait_read, kAwait));
        if (outcome.index() == 0) {
            if (!std::get<0>(std::get<0>(outcome))) break;  // the limit passed
            continue;
        }
        if (c.stopped) break;
        switch (peer_after_readable(c.stream.socket())) {
        case Peer::gone: co_return false;
        case Peer::sent_more: watch_peer = false; break;
        case Peer::waiting: break;
        }
    }
    co_return !c.stopped;
}

asio::awaitable<void> serve(std::shared_ptr<Core> core, std::shared_ptr<Connection> c, std::uint64_t id) {
    const auto idle = core->options.idle_timeout;
    if (core->options.connection_limit) {
        c->lifetime.expires_after(*core->options.connection_limit);
        c->lifetime.async_wait([weak = std::weak_ptr<Connection>(c)](error_code error) {
            if (auto connection = weak.lock(); connection && !error) connection->end();
        });
    }
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(core->options.max_header_bytes);
        parser.body_limit(core->options.max_body_bytes);
        const bool screened = static_cast<bool>(core->options.screen);
        // The parser refuses a long Content-Length with the head already: a screened head is
        // read without that limit and measured after the screen.
        if (screened) parser.body_limit(boost::none);
        if (co_await read_request(*core, *c, buffer, parser, screened) != ReadEnd::ok) break;
        if (screened) {
            std::optional<ServerResponse> early;
            core::run_guarded([&] { early = core->options.screen(head_of(parser.get())); }, std::source_location::current());
            if (early) {
                const bool keep = parser.is_done() && parser.get().keep_alive();
                const bool head = parser.get().method() == http::verb::head;
                if (!co_await send_response(*c, *early, head, keep, idle) || !keep) break;
                continue;
            }
            if (auto length = parser.content_length(); length && *length > core->options.max_body_bytes) {
                co_await refuse(*core, *c, 413);
                break;
            }
            parser.body_limit(core->options.max_body_bytes);
            if (!parser.is_done() && co_await read_request(*core, *c, buffer, parser, false) != ReadEnd::ok) break;
        }
        auto& message = parser.get();
        const bool head = message.method() == http::verb::head;
        bool keep = message.keep_alive();

        c->answer.reset();
        Responder respond([weak = std::weak_ptr<Connection>(c)](ServerResponse response) mutable {
            auto connection = weak.lock();
            if (!connection) return;
            asio::post(connection->strand, [connection, response = std::move(response)]() mutable {
                if (connection->stopped || connection->answer) return;
                connection->answer = std::move(response);
                connection->wake.cancel();
            });
        });
        std::stop_source abandon;
        ServerRequest request = head_of(message);
        request.body = std::move(message.body());
        request.abandoned = abandon.get_token();
        core::run_guarded([&] { core->handler(std::move(request), std::move(respond)); },
                          std::source_location::current());

        const bool open = co_await await_answer(*c, idle);
        if (!c->answer) abandon.request_stop();
        if (!open) break;
        if (!c->answer) c->answer = ServerResponse::text(503, "no answer in time");
        if (find_header(c->answer->headers, "connection") == "close") keep = false;
        if (!co_await send_response(*c, *c->answer, head, keep, idle) || !keep) break;
    }
    if (!c->stopped && c->stream.socket().is_open()) co_await linger_before_close(*c);
    c->lifetime.cancel();
    error_code ignored;
    c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    c->stream.socket().close(ignored);
    std::lock_guard lock(core->mutex);
    core->open.erase(id);
    core->changed.notify_all();
}

// Errors that say the process or system ran out of something: accepting again at once would
// fail again at once.
bool out_of_resources(const error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error.value() == ENFILE;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Core> core) {
    auto backoff = kFirstAcceptBackoff;
    bool warned = false;
    for (;;) {
        Strand strand = asio::make_strand(core->io);
        auto [error, socket] = co_await core->acceptor.async_accept(strand, kAwait);
        std::unique_lock lock(core->mutex);
        if (core->stopping || error == asio::error::operation_aborted || !core->acceptor.is_open()) break;
        if (error && out_of_resources(error)) {
            // Waits, growing to a second, until descriptors are free again; said once per episode.
            if (!warned)
                logging::warn("net", "loopback server on port {} cannot accept connections: {}; retrying",
                              core->port, error.message());
            warned = true;
            lock.unlock();
            core->backoff.expires_after(backoff);
            co_await core->backoff.async_wait(kAwait);
            backoff = std::min(backoff * 2, kLastAcceptBackoff);
            continue;
        }
        if (error) continue;  // a connection that went before it was taken
        if (warned) logging::info("net", "loopback server on port {} accepts connections again", core->port);
        warned = false;
        backoff = kFirstAcceptBackoff;
        if (core->open.size() >= core->options.max_connections) {
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        socket.set_option(tcp::no_delay(true));
        auto connection = std::make_shared<Connection>(strand, std::move(socket));
        const std::uint64_t id = core->next_id++;
        core->open[id] = connection;
        lock.unlock();
        asio::co_spawn(strand, serve(core, connection, id), asio::detached);
    }
    std::lock_guard lock(core->mutex);
    core->accepting = false;
    core->changed.notify_all();
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

Result<std::unique_ptr<HttpServer>> HttpServer::start(ServerHandler handler, HttpServerOptions options) {
    auto core = std::make_shared<Core>(std::move(handler), options);
    error_code error;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    core->acceptor.open(endpoint.protocol(), error);
    if (!error) core->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) core->acceptor.bind(endpoint, error);
    if (!error) core->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return fail(fmt::format("cannot listen on 127.0.0.1:{}: {}", options.port, error.message()));
    core->port = core->acceptor.local_endpoint().port();
    core->accepting = true;
    asio::co_spawn(core->accept_strand, accept_loop(core), asio::detached);
    core->thread = core::spawn_io_thread("quarn-loopback", core->io);
    return std::make_unique<HttpServer>(std::move(core));
}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return m_core->port; }

std::size_t HttpServer::open_connections() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->open.size();
}

bool HttpServer::accepting() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->accepting && !m_core->stopping;
}

void HttpServer::stop() {
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(m_core->mutex);
        if (m_core->stopping) return;
        m_core->stopping = true;
        for (const auto& [id, weak] : m_core->open)
            if (auto connection = weak.lock()) connections.push_back(std::move(connection));
    }
    asio::post(m_core->accept_strand, [core = m_core] {
        error_code ignored;
        core->acceptor.close(ignored);
        core->backoff.cancel();
    });
    for (auto& connection : connections) {
        asio::post(connection->strand, [connection] { connection->end(); });
    }
    {
        std::unique_lock lock(m_core->mutex);
        m_core->changed.wait_for(lock, kStopWait, [&] { return m_core->open.empty() && !m_core->accepting; });
    }
    // What is left (a connection that did not end in time) is dropped with the context.
    m_core->work.reset();
    m_core->io.stop();
    if (m_core->thread.joinable()) m_core->thread.join();
}

}  // namespace quarn::net
