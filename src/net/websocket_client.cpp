// The WebSocket client: a connection lives on a strand of the caller's executor; a reader
// coroutine of its own reads frames into a bounded channel (so Beast answers pings while nobody
// is waiting), and every public call is carried onto the strand.

#include "net/websocket_client.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "net/curl_url.h"
#include "net/redaction.h"
#include "net/trust_store.h"

namespace quarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
using namespace asio::experimental::awaitable_operators;
// as_tuple hands each awaited operation's error back as a tuple element instead of throwing it.
// This is why every co_await below unpacks an error_code and tests it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Frames read ahead of the consumer; the reader waits (and the peer with it) beyond this.
constexpr std::size_t kEventsAhead = 64;

using Kind = WebSocketError::Kind;

WebSocketError error_of(Kind kind, std::string text) {
    WebSocketError error;
    error.kind = kind;
    error.text = std::move(text);
    return error;
}

// Filled only by parse_target. host drives resolving and certificate matching, while host_header
// and resource go into the upgrade request.
struct Target {
    bool secure = false;
    std::string host;         // as it appears in the URL, without brackets
    std::string port;
    std::string host_header;  // host[:port] as sent
    std::string resource;     // path and query
    bool host_is_ip = false;
};

bool is_loopback_host(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return ascii_lower(host) == "localhost";
}

WebSocketResult<Target> parse_target(const std::string& text) {
    const std::string shown = redact_url(text);
    auto invalid = [&] { return std::unexpected(error_of(Kind::url, fmt::format("invalid WebSocket URL: {}", shown))); };
    // The same parser as the HTTP client's; an empty authority ("wss:///x") is no host at all.
    const auto separator = text.find("://");
    if (separator == std::string::npos || separator + 3 >= text.size() || text[separator + 3] == '/') return invalid();
    CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return invalid();
    Target target;
    const std::string scheme = ascii_lower(url_part(url.get(), CURLUPART_SCHEME));
    if (scheme != "ws" && scheme != "wss")
        return std::unexpected(error_of(Kind::url, fmt::format("not a ws or wss URL: {}", shown)));
    target.secure = scheme == "wss";
    std::string host = url_part(url.get(), CURLUPART_HOST);
    if (host.empty()) return invalid();
    target.host_header = host;
    // Brackets are stripped so that inet_pton and the certificate IP match see the bare IPv6
    // address. host_header keeps them.
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Plain frames may only stay on this machine; the parsed host decides, never the text.
    if (!target.secure && !is_loopback_host(host))
        return std::unexpected(error_of(Kind::url, fmt::format("plain ws is allowed to the loopback host only: {}", shown)));
    // An in6_addr is large enough for either family, so one buffer serves both calls; only whether
    // a call succeeds is kept.
    in6_addr any{};
    target.host_is_ip = ::inet_pton(AF_INET, host.c_str(), &any) == 1 || ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
    target.host = host;
    const std::string port = url_part(url.get(), CURLUPART_PORT);
    target.port = !port.empty() ? port : (target.secure ? "443" : "80");
    if (!port.empty()) target.host_header += ":" + port;
    target.resource = url_part(url.get(), CURLUPART_PATH);
    if (target.resource.empty()) target.resource = "/";
    const std::string query = url_part(url.get(), CURLUPART_QUERY);
    if (!query.empty()) target.resource += "?" + query;
    return target;
}

// A failed certificate check is reported through its verify result, since the handshake error code
// alone does not say which check failed. Other failures fall back to the error's message.
std::string tls_failure_text(SSL* ssl, const error_code& error) {
    const long verify = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verify != X509_V_OK)
        return fmt::format("TLS handshake failed: certificate verify failed: {}", X509_verify_cert_error_string(verify));
    return fmt::format("TLS handshake failed: {}", error.message());
}

// The status, body and every header of the declined upgrade response are kept for the caller. The
// reason phrase is added only when reason_phrase knows the status.
WebSocketError refused(const websocket::response_type& response) {
    const int status = static_cast<int>(response.result_int());
    const auto phrase = reason_phrase(status);
    WebSocketError error = error_of(
        Kind::refused, phrase ? fmt::format("HTTP error: {} {}", status, *phrase) : fmt::format("HTTP error: {}", status));
    error.status = status;
    error.body = response.body();
    for (const auto& field : response) error.headers.emplace_back(field.name_string(), field.value());
    return error;
}

}  // namespace

// What the public calls share, whichever stream is underneath.
struct WebSocket::Connection {
    enum class Send { text, binary, ping, close };
    // Thread-safe, so receive() takes events on the caller's own executor without a hop.
    using Events = asio::experimental::concurrent_channel<void(error_code, WebSocketResult<WebSocketEvent>)>;

    // events and close_done both run on the strand. close_done expires at time_point::max, so a
    // wait on it ends only through cancel().
    explicit Connection(Strand s)
        : strand(std::move(s)), events(strand, kEventsAhead), close_done(strand, asio::steady_timer::time_point::max()) {}
    virtual ~Connection() = default;

    // On the strand: one send.
    virtual asio::awaitable<error_code> write(Send kind, std::string data, std::uint16_t code) = 0;
    // On the strand: closes the socket at once.
    virtual void drop() = 0;

    // A connection marked cancelled reports cancelled whatever error its aborted operation
    // produced. Unknown errors become protocol errors carrying the library's message.
    WebSocketError error_for(const error_code& error) const {
        if (cancelled || error == asio::error::operation_aborted) return error_of(Kind::cancelled, "connection cancelled");
        if (error == beast::error::timeout)
            return error_of(Kind::timeout, fmt::format("no data received for {} ms", idle_ms));
        if (error == websocket::error::message_too_big)
            return error_of(Kind::too_large, fmt::format("message larger than the limit of {} bytes", max_message_bytes));
        // These codes all mean the transport or the WebSocket session is over without a usable
        // close frame, and they are reported alike as ended.
        if (error == asio::error::eof || error == asio::error::connection_reset || error == ssl::error::stream_truncated ||
            error == websocket::error::closed || error == asio::error::broken_pipe)
            return error_of(Kind::ended, "the connection ended");
        return error_of(Kind::protocol, fmt::format("WebSocket error: {}", error.message()));
    }

    Strand strand;
    Events events;
    // Once the reader has stopped and its last word was taken; the first word stays.
    std::optional<WebSocketError> ended() const {
        std::lock_guard lock(ended_mutex);
        return ended_error;
    }
    // Returns the stored error rather than its argument, so later calls keep reporting the first
    // end.
    WebSocketError end_with(WebSocketError error) {
        std::lock_guard lock(ended_mutex);
        if (!ended_error) ended_error = std::move(error);
        return *ended_error;
    }
    // Atomic because it is written on the strand but read by error_for, which receive() calls on
    // the caller's executor.
    std::atomic<bool> cancelled{false};
    // Our own close: the pending read ends as aborted, and the reader reports the peer's answer
    // once the close has finished (close_done is cancelled then).
    bool closing = false;
    // Set once async_close has returned. A reader that sees the abort after this point does not
    // wait on close_done.
    bool close_finished = false;
    error_code close_error;
    asio::steady_timer close_done;

    // Both are set only after a successful connect and serve only the error texts of error_for.
    long long idle_ms = 0;
    std::size_t max_message_bytes = 0;
    // The stop callback installed by connect. The WebSocket destructor resets it first, so no
    // cancel() reaches a WebSocket being destroyed.
    std::optional<std::stop_callback<std::function<void()>>> on_stop;

private:
    // Guards ended_error, which ended() reads from the strand and receive() writes from the
    // caller's executor. It is mutable so that the const ended() can lock it.
    mutable std::mutex ended_mutex;
    std::optional<WebSocketError> ended_error;
};

namespace {

// Next is the stream beneath the WebSocket layer: a tcp_stream, or an ssl::stream over one. The
// extra constructor arguments go to websocket::stream: the strand, and for TLS also the
// ssl::context.
template <class Next>
class ConnectionOn final : public WebSocket::Connection {
public:
    template <class... Args>
    explicit ConnectionOn(Strand s, Args&&... args) : Connection(s), m_ws(std::forward<Args>(args)...) {}

    websocket::stream<Next>& ws() { return m_ws; }

    // data is held by value in the coroutine frame, so the buffer outlives the await. For a close,
    // closing is set before the await so that the reader's aborted read is known to be ours.
    // Afterwards close_error and close_finished are recorded, and close_done is cancelled to wake
    // a reader already waiting.
    asio::awaitable<error_code> write(Send kind, std::string data, std::uint16_t code) override {
        error_code error;
        switch (kind) {
            case Send::text:
            case Send::binary:
                m_ws.text(kind == Send::text);
                std::tie(error, std::ignore) = co_await m_ws.async_write(asio::buffer(data), kAwait);
                break;
            case Send::ping:
                std::tie(error) = co_await m_ws.async_ping(websocket::ping_data(data), kAwait);
                break;
            case Send::close:
                closing = true;
                std::tie(error) =
                    co_await m_ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), data), kAwait);
                close_error = error;
                close_finished = true;
                close_done.cancel();
                break;
        }
        co_return error;
    }

    // Closing the lowest socket makes any pending read or write on it fail. Cancelling the channel
    // ends a receive() that is waiting for an event.
    void drop() override {
        error_code ignored;
        beast::get_lowest_layer(m_ws).socket().close(ignored);
        events.cancel();
    }

    // Reads until the connection ends; control frames and messages become events.
    static asio::awaitable<void> read_loop(std::shared_ptr<ConnectionOn> self) {
        // self holds the connection for as long as the loop runs, even after the WebSocket that
        // owned it is gone.
        auto& ws = self->m_ws;
        // The raw pointer is enough because the callback runs only inside ws.async_read in this
        // loop, while self is held. Pings are answered by Beast itself; here they only become
        // events.
        ws.control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::close) return;  // reported when the read ends
            WebSocketEvent event;
            event.kind = kind == websocket::frame_type::ping ? WebSocketEvent::Kind::ping : WebSocketEvent::Kind::pong;
            event.data = std::string(payload);
            // A full queue means events are waiting anyway; this one only tells of activity.
            raw->events.try_send(error_code(), WebSocketResult<WebSocketEvent>(std::move(event)));
        });
        // A fresh buffer each time, so each event holds exactly one message.
        for (;;) {
            beast::flat_buffer buffer;
            auto [error, size] = co_await ws.async_read(buffer, kAwait);
            // An abort during our own close, when nothing was cancelled, is the close in progress.
            // The loop waits for async_close to finish, then reports its error, or
            // websocket::error::closed when it ended cleanly, so that the close branch below
            // reports the peer's reason and code.
            if (error == asio::error::operation_aborted && self->closing && !self->cancelled) {
                if (!self->close_finished) co_await self->close_done.async_wait(kAwait);
                error = self->close_error ? self->close_error : websocket::error::closed;
            }
            WebSocketResult<WebSocketEvent> item;
            if (error == websocket::error::closed) {
                WebSocketEvent close;
                close.kind = WebSocketEvent::Kind::close;
                close.data.assign(ws.reason().reason.data(), ws.reason().reason.size());
                if (ws.reason().code != websocket::close_code::none)
                    close.close_code = static_cast<std::uint16_t>(ws.reason().code);
                item = std::move(close);
            } else if (error) {
                item = std::unexpected(self->error_for(error));
            } else {
                WebSocketEvent message;
                message.kind = ws.got_text() ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary;
                message.data = beast::buffers_to_string(buffer.data());
                item = std::move(message);
            }
            // Any error, a close included, makes this the last event. It is taken before item is
            // moved.
            const bool last = error.failed();
            // async_send waits while kEventsAhead items are queued, so a slow consumer pauses
            // reading. The value named sent is the send's error_code; it is set when drop()
            // cancels the channel, which ends the loop as well.
            auto [sent] = co_await self->events.async_send(error_code(), std::move(item), kAwait);
            if (sent || last) co_return;
        }
    }

private:
    websocket::stream<Next> m_ws;
};

using PlainConnection = ConnectionOn<beast::tcp_stream>;
using TlsConnection = ConnectionOn<ssl::stream<beast::tcp_stream>>;

// A connect in progress, as a stop request finds it (on the strand).
struct ConnectAttempt {
    // All members are touched only on the strand: stop() is posted there, and resolve and
    // connect_on_strand run there, so no lock is needed.
    bool stopped = false;
    tcp::resolver* resolver = nullptr;
    std::shared_ptr<WebSocket::Connection> connection;

    // resolver is non-null only while resolve awaits, and connection is set once the stream
    // exists, so stop acts on whichever step is running. stopped is checked after each await of
    // the connect.
    void stop() {
        stopped = true;
        if (resolver) resolver->cancel();
        if (connection) {
            connection->cancelled = true;
            connection->drop();
        }
    }
};

WebSocketError cancelled_error() { return error_of(Kind::cancelled, "connection cancelled"); }

// Resolving, bounded by the deadline like everything else in the connect.
asio::awaitable<WebSocketResult<tcp::resolver::results_type>> resolve(Strand strand, Target target,
                                                                       Clock::time_point deadline,
                                                                       std::shared_ptr<ConnectAttempt> attempt) {
    // The resolver lives in this frame, and its address is cleared right after the await, so
    // stop() never reaches it once resolve has returned.
    tcp::resolver resolver(strand);
    attempt->resolver = &resolver;
    asio::steady_timer limit(strand, deadline);
    // The || operator finishes with whichever completes first and cancels the other. Index 1 means
    // the deadline timer won.
    auto outcome = co_await (resolver.async_resolve(target.host, target.port, kAwait) || limit.async_wait(kAwait));
    attempt->resolver = nullptr;
    if (attempt->stopped) co_return std::unexpected(cancelled_error());
    if (outcome.index() == 1) co_return std::unexpected(error_of(Kind::timeout, "connection timed out"));
    auto [error, results] = std::get<0>(std::move(outcome));
    if (error)
        co_return std::unexpected(error_of(Kind::connect, fmt::format("cannot resolve {}: {}", target.host, error.message())));
    // Plain ws is checked again after resolving. localhost passed parse_target by its text alone,
    // but every resolved address must also be loopback.
    if (!target.secure) {
        for (const auto& entry : results)
            if (!entry.endpoint().address().is_loopback())
                co_return std::unexpected(
                    error_of(Kind::url, fmt::format("plain ws is allowed to the loopback host only: {}", target.host)));
    }
    co_return results;
}

template <class Connection>
asio::awaitable<WebSocketResult<void>> upgrade(Connection& connection, const Target& target,
                                               const WebSocketOptions& options, Clock::time_point deadline) {
    auto& ws = connection.ws();
    // The TCP-level timer that bounded the connect is switched off, and the WebSocket timeout
    // settings below govern the handshake and idle time from here on.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout limits{};
    // The handshake gets whatever remains of the connect deadline, and never less than 1 ms, so
    // the limit is never zero or negative.
    limits.handshake_timeout = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(1));
    // With idle_timeout set, Beast sends keep-alive pings while the line is quiet and fails the
    // read with timeout when nothing arrives. Without it there is no idle limit.
    limits.idle_timeout = options.idle_timeout ? Clock::duration(*options.idle_timeout) : websocket::stream_base::none();
    limits.keep_alive_pings = options.idle_timeout.has_value();
    ws.set_option(limits);
    // The headers are copied into the decorator. User-Agent is removed first, and each caller
    // header then replaces any field of the same name.
    ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
        request.erase(http::field::user_agent);
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws.read_message_max(options.max_message_bytes);
    websocket::response_type response;
    auto [error] = co_await ws.async_handshake(response, target.host_header, target.resource, kAwait);
    // Cancellation is checked first because drop() makes the handshake fail with an error that
    // does not say it was stopped.
    if (connection.cancelled) co_return std::unexpected(cancelled_error());
    if (error == websocket::error::upgrade_declined) co_return std::unexpected(refused(response));
    if (error == beast::error::timeout) co_return std::unexpected(error_of(Kind::timeout, "connection timed out"));
    if (error)
        co_return std::unexpected(error_of(Kind::protocol, fmt::format("WebSocket upgrade failed: {}", error.message())));
    co_return WebSocketResult<void>{};
}

// Every connect step runs on the strand against one deadline taken here, so resolve, TCP connect,
// TLS handshake and upgrade share connect_timeout in total. attempt->connection is set before any
// network wait so that a stop can drop the socket mid-step. The reader is spawned only after a
// successful upgrade, and it keeps the connection alive.
asio::awaitable<WebSocketResult<std::shared_ptr<WebSocket::Connection>>> connect_on_strand(
    Strand strand, Target target, WebSocketOptions options, std::shared_ptr<ConnectAttempt> attempt) {
    const auto deadline = Clock::now() + options.connect_timeout;
    auto endpoints = co_await resolve(strand, target, deadline, attempt);
    if (!endpoints) co_return std::unexpected(std::move(endpoints).error());

    // expires_at applies the shared deadline to the TCP connect, and async_connect tries the
    // resolved endpoints in turn.
    auto connect_tcp = [&](beast::tcp_stream& stream) -> asio::awaitable<WebSocketResult<void>> {
        if (attempt->stopped) co_return std::unexpected(cancelled_error());
        stream.expires_at(deadline);
        auto [error, endpoint] = co_await stream.async_connect(*endpoints, kAwait);
        if (attempt->stopped) co_return std::unexpected(cancelled_error());
        if (error == beast::error::timeout) co_return std::unexpected(error_of(Kind::timeout, "connection timed out"));
        if (error)
            co_return std::unexpected(error_of(
                Kind::connect, fmt::format("cannot connect to {}:{}: {}", target.host, target.port, error.message())));
        co_return WebSocketResult<void>{};
    };

    std::shared_ptr<WebSocket::Connection> connection;
    if (!target.secure) {
        // The first strand goes to Connection; the second is forwarded to the websocket stream's
        // constructor.
        auto plain = std::make_shared<PlainConnection>(strand, strand);
        attempt->connection = plain;
        auto connected = co_await connect_tcp(beast::get_lowest_layer(plain->ws()));
        if (!connected) co_return std::unexpected(std::move(connected).error());
        auto upgraded = co_await upgrade(*plain, target, options, deadline);
        if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
        asio::co_spawn(strand, PlainConnection::read_loop(plain), asio::detached);
        connection = plain;
    } else {
        // make_trust_store adds nothing from text that holds no certificate, so this check turns a
        // bad extra CA into an explicit tls error.
        if (options.extra_ca_pem && !any_certificate_in(*options.extra_ca_pem))
            co_return std::unexpected(error_of(Kind::tls, "the extra CA is not a PEM certificate"));
        ssl::context context(ssl::context::tls_client);
        // SSL_CTX_set1_cert_store takes its own reference to the store, so the shared_ptr returned
        // here may go at the end of the statement.
        SSL_CTX_set1_cert_store(context.native_handle(), make_trust_store(options.extra_ca_pem).get());
        context.set_verify_mode(ssl::verify_peer);
        auto secure = std::make_shared<TlsConnection>(strand, strand, context);
        attempt->connection = secure;
        SSL* native = secure->ws().next_layer().native_handle();
        X509_VERIFY_PARAM* verify = SSL_get0_param(native);
        // An IP host is matched against the certificate's IP entries and sent without SNI. A name
        // is sent as SNI and matched as a host name.
        if (target.host_is_ip) {
            X509_VERIFY_PARAM_set1_ip_asc(verify, target.host.c_str());
        } else {
            SSL_set_tlsext_host_name(native, target.host.c_str());
            X509_VERIFY_PARAM_set1_host(verify, target.host.c_str(), 0);
        }
        auto connected = co_await connect_tcp(beast::get_lowest_layer(secure->ws()));
        if (!connected) co_return std::unexpected(std::move(connected).error());
        // This handshake is bounded by the tcp_stream deadline set in connect_tcp.
        auto [handshake] = co_await secure->ws().next_layer().async_handshake(ssl::stream_base::client, kAwait);
        if (attempt->stopped) co_return std::unexpected(cancelled_error());
        if (handshake == beast::error::timeout) co_return std::unexpected(error_of(Kind::timeout, "connection timed out"));
        if (handshake) co_return std::unexpected(error_of(Kind::tls, tls_failure_text(native, handshake)));
        auto upgraded = co_await upgrade(*secure, target, options, deadline);
        if (!upgraded) co_return std::unexpected(std::move(upgraded).error());
        asio::co_spawn(strand, TlsConnection::read_loop(secure), asio::detached);
        connection = secure;
    }
    // A value of 0 stands for no idle timeout in the error texts.
    connection->idle_ms = options.idle_timeout ? options.idle_timeout->count() : 0;
    connection->max_message_bytes = options.max_message_bytes;
    co_return connection;
}

// Refuses to send once receive() has recorded an end or the connection was cancelled. Write errors
// are mapped through error_for.
asio::awaitable<WebSocketResult<void>> send_on_strand(std::shared_ptr<WebSocket::Connection> connection,
                                                      WebSocket::Connection::Send kind, std::string data,
                                                      std::uint16_t code) {
    if (auto ended = connection->ended()) co_return std::unexpected(*ended);
    if (connection->cancelled) co_return std::unexpected(connection->error_for(asio::error::operation_aborted));
    error_code error = co_await connection->write(kind, std::move(data), code);
    if (error) co_return std::unexpected(connection->error_for(error));
    co_return WebSocketResult<void>{};
}

}  // namespace

// Runs the same checks as connect, including the loopback rule for plain ws, but opens nothing.
WebSocketResult<void> check_websocket_url(std::string_view url) {
    auto target = parse_target(std::string(url));
    if (!target) return std::unexpected(std::move(target).error());
    return {};
}

WebSocket::WebSocket(std::shared_ptr<Connection> connection) : m_connection(std::move(connection)) {}

// on_stop is reset first so that a stop request can no longer call cancel() on this object. The
// drop is posted to the strand, and the posted lambda holds the connection until it runs.
WebSocket::~WebSocket() {
    m_connection->on_stop.reset();
    asio::post(m_connection->strand, [connection = m_connection] { connection->drop(); });
}

// The URL and every header are checked before any network work. A header for which header_fault
// returns text fails as a request error, and a stop already requested fails at once.
core::Task<WebSocketResult<std::unique_ptr<WebSocket>>> WebSocket::connect(std::string url, WebSocketOptions options) {
    auto target = parse_target(url);
    if (!target) co_return std::unexpected(std::move(target).error());
    for (const auto& [name, value] : options.headers)
        if (auto fault = header_fault(name, value)) co_return std::unexpected(error_of(Kind::request, std::move(*fault)));
    if (options.stop.stop_requested()) co_return std::unexpected(cancelled_error());
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    std::stop_token stop = options.stop;
    auto attempt = std::make_shared<ConnectAttempt>();
    WebSocketResult<std::shared_ptr<Connection>> connected;
    {
        // A stop during the connect closes whatever is open by then, on the strand.
        std::stop_callback<std::function<void()>> on_stop(
            stop, std::function<void()>([strand, attempt] { asio::post(strand, [attempt] { attempt->stop(); }); }));
        auto connecting = connect_on_strand(strand, std::move(*target), std::move(options), attempt);
        // co_spawn with use_awaitable runs the connect on the strand and resumes this coroutine
        // with its result.
        connected = co_await asio::co_spawn(strand, std::move(connecting), asio::use_awaitable);
    }
    if (!connected) co_return std::unexpected(std::move(connected).error());
    auto socket = std::make_unique<WebSocket>(std::move(*connected));
    // The raw pointer is kept valid by the destructor, which resets on_stop before the WebSocket
    // goes away.
    socket->m_connection->on_stop.emplace(stop, std::function<void()>([raw = socket.get()] { raw->cancel(); }));
    co_return socket;
}

// Posted so that the flag and the drop happen on the strand, like all other socket work. The flag
// makes any later error read as cancelled.
void WebSocket::cancel() {
    asio::post(m_connection->strand, [connection = m_connection] {
        connection->cancelled = true;
        connection->drop();
    });
}

// Each send is carried onto the strand with co_spawn and awaited there, and the caller resumes
// with its result.
core::Task<WebSocketResult<void>> WebSocket::send_text(std::string text) {
    auto sending = send_on_strand(m_connection, Connection::Send::text, std::move(text), 0);
    co_return co_await asio::co_spawn(m_connection->strand, std::move(sending), asio::use_awaitable);
}

core::Task<WebSocketResult<void>> WebSocket::send_binary(std::string bytes) {
    auto sending = send_on_strand(m_connection, Connection::Send::binary, std::move(bytes), 0);
    co_return co_await asio::co_spawn(m_connection->strand, std::move(sending), asio::use_awaitable);
}

core::Task<WebSocketResult<void>> WebSocket::ping(std::string payload) {
    auto sending = send_on_strand(m_connection, Connection::Send::ping, std::move(payload), 0);
    co_return co_await asio::co_spawn(m_connection->strand, std::move(sending), asio::use_awaitable);
}

core::Task<WebSocketResult<void>> WebSocket::close(std::uint16_t code, std::string reason) {
    auto sending = send_on_strand(m_connection, Connection::Send::close, std::move(reason), code);
    co_return co_await asio::co_spawn(m_connection->strand, std::move(sending), asio::use_awaitable);
}

// Runs on the caller's executor and takes events straight from the thread-safe channel. A failed
// event or a close event records the end, and every later call returns that end without touching
// the channel. A channel error means drop() cancelled it; it reads as cancelled unless an end was
// already stored.
core::Task<WebSocketResult<WebSocketEvent>> WebSocket::receive() {
    auto connection = m_connection;
    if (auto ended = connection->ended()) co_return std::unexpected(*ended);
    auto [error, item] = co_await connection->events.async_receive(kAwait);
    if (error) co_return std::unexpected(connection->end_with(connection->error_for(asio::error::operation_aborted)));
    if (!item) connection->end_with(item.error());
    else if (item->kind == WebSocketEvent::Kind::close)
        connection->end_with(error_of(Kind::ended, "the connection was closed"));
    co_return std::move(item);
}

}  // namespace quarn::net
