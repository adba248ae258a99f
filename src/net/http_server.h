#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for local peers (the media endpoint of the web views, the
// desktop MCP endpoint): Beast coroutines on one thread of its own (kept out of this header),
// keep-alive, limits on header and body size and on connections, an idle time-out, file bodies
// sent with sendfile(2), and a stop that ends open connections too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/body_source.h"
#include "net/http_client.h"

namespace quarn::net {

struct ServerRequest {
    std::string method;  // as sent, "GET"
    std::string target;  // path and query, as sent (still percent-encoded)
    Headers headers;
    std::string body;
    // Requested once the handler's answer can no longer reach the client: the client left, the
    // connection's time ran out, the server stopped, or the answer did not come in time. Callbacks
    // run on the connection's strand and must not block.
    std::stop_token abandoned;

    std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
};

struct ServerResponse {
    int status = 200;
    // Sent as given; Content-Length is added unless present, and Connection: close when the
    // connection ends after this answer.
    Headers headers;
    std::string body;                     // when there is no source
    std::unique_ptr<BodySource> source;   // a body read (or sent from its file) piece by piece...
    std::uint64_t source_length = 0;      // ...of this many bytes

    static ServerResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
};

// Answers one request: call it once, from any thread, at once or later. Dropped without a call,
// it answers 500.
class Responder {
public:
    explicit Responder(std::move_only_function<void(ServerResponse)> send);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    ~Responder();
    void operator()(ServerResponse response);

private:
    std::move_only_function<void(ServerResponse)> m_send;
};

// Called on the server's thread for each request; it must not block: hand blocking work to the
// runtime's blocking pool and answer from there.
using ServerHandler = std::function<void(ServerRequest request, Responder respond)>;

struct HttpServerOptions {
    std::uint16_t port = 0;             // 0: the system picks
    std::size_t max_connections = 32;   // connections beyond are closed at once
    std::uint32_t max_header_bytes = 16 * 1024;  // larger: 431
    std::uint64_t max_body_bytes = 1u << 20;     // larger: 413
    // Waiting for a request, for a peer to take bytes, or for a handler's answer.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    // Each connection ends this long after it was accepted, whatever it is doing. None: no limit.
    std::optional<std::chrono::milliseconds> connection_limit;
    // Checks a request as soon as its head is in (method, target, headers; no body yet), on the
    // connection's strand; it must not block. An answer given goes out at once, the body is never
    // read, and the connection closes when a body was announced.
    std::function<std::optional<ServerResponse>(const ServerRequest& head)> screen;
    // The answer to what the server refuses on its own (400 malformed, 413 body too large, 431
    // header too large). None, or no hook: a short text.
    std::function<std::optional<ServerResponse>(int status)> refusal;
};

class HttpServer {
public:
    // Listens on 127.0.0.1; fails with "cannot listen on 127.0.0.1:<port>: <reason>".
    static Result<std::unique_ptr<HttpServer>> start(ServerHandler handler, HttpServerOptions options = {});
    ~HttpServer();  // stop()
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;
    std::size_t open_connections() const;
    // Whether the accept loop still runs (false once stop() began or accepting ended).
    bool accepting() const;
    // Stops accepting, ends every connection (also one in the middle of an answer) and waits for
    // them, 5 s at most, then ends the server's thread. Not from a handler or screen.
    void stop();

    struct Core;
    explicit HttpServer(std::shared_ptr<Core> core);

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace quarn::net
