#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 (plain or TLS) for tests: a route answers each request
// with a reply that may also misbehave on purpose (delays, partial bodies, stalls, dropped
// connections, endless bodies, raw bytes). Every request is recorded. Keep-alive is honoured.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_ca.h"

namespace quarn::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query, as sent
    HeaderList headers;  // as sent
    std::string body;

    std::optional<std::string> header(std::string_view name) const;  // name compared without case
    std::string path() const;                                        // target without its query
};

struct HttpReply {
    // What happens once the reply (or the part of it that cut_after lets through) is written.
    enum class After {
        keep_alive,  // the next request, when the client keeps the connection
        close,       // the connection is closed
        hold,        // silence, the connection open until the client leaves
        reset,       // the connection is reset (RST)
    };

    int status = 200;
    std::string reason;  // empty: the usual phrase
    HeaderList headers;
    std::string body;
    bool chunked = false;                          // the body in chunks, without a length
    std::optional<std::uint64_t> content_length;   // the announced length; none: the body's size
    bool endless = false;                          // after the headers, chunks for as long as the client reads
    std::string raw;                               // when set, these bytes are sent instead of all the above
    std::chrono::milliseconds delay{0};            // before the first byte
    std::size_t trickle_bytes = 0;                 // when set, written in pieces of this size...
    std::chrono::milliseconds trickle_pause{0};    // ...with this pause between them
    std::optional<std::size_t> cut_after;          // only this many bytes of the whole reply are sent
    After after = After::keep_alive;

    static HttpReply ok(std::string body, std::string content_type = "application/octet-stream");
    static HttpReply status_only(int status, std::string body = {});
    static HttpReply redirect(int status, std::string location);
    // The request is read and never answered.
    static HttpReply stall();
    // Headers announcing `length` bytes, then `first` of them, then silence.
    static HttpReply headers_then_stall(std::uint64_t length, std::string first);
    // The connection is closed without an answer.
    static HttpReply drop();
};

using HttpRoute = std::function<HttpReply(const RecordedRequest& request)>;

class ScriptedHttpServer {
public:
    // Serves on 127.0.0.1 at a port of its own; with an identity it speaks TLS only.
    explicit ScriptedHttpServer(HttpRoute route, std::optional<TlsIdentity> tls = std::nullopt);
    ~ScriptedHttpServer();  // stops at once, also with connections open
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    std::uint16_t port() const;
    // "http(s)://127.0.0.1:<port><path>"; with a host, that host name in its place.
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    std::size_t connection_count() const;  // connections accepted so far
    std::size_t open_connections() const;  // connections that have not ended yet

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// MD5 of the text as 32 lower-case hexadecimal digits (Digest hashes, htdigest files).
std::string md5_hex(std::string_view text);

// Digest authentication (MD5, qop "auth") for routes that demand it: the WWW-Authenticate value,
// and whether a request's Authorization answers it for this user and password.
std::string digest_challenge(std::string_view realm, std::string_view nonce);
bool digest_authorized(const RecordedRequest& request, std::string_view user, std::string_view password,
                       std::string_view realm, std::string_view nonce);

}  // namespace quarn::testing
