#pragma once
// The WebSocket client every module uses: Beast and OpenSSL underneath (kept out of this header),
// C++20 coroutines on the runtime. wss verifies the certificate chain (system CAs plus an optional
// extra CA) and the host name, with SNI; plain ws goes to the loopback host only, judged on the
// parsed URL. A refused upgrade hands its status and body to the caller.
//
// After connect, one coroutine may wait in receive() while another sends: the connection keeps
// its own reader, which answers pings, so control frames and data keep moving meanwhile.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/async.h"
#include "net/http_client.h"

namespace quarn::net {

struct WebSocketOptions {
    Headers headers;  // added to the upgrade request
    // The whole connection: resolving, TCP, TLS and the upgrade.
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
    // When set: nothing received for this long ends the connection; a ping goes out halfway.
    std::optional<std::chrono::milliseconds> idle_timeout;
    std::size_t max_message_bytes = 16u << 20;  // a larger incoming message ends the connection
    std::optional<std::string> extra_ca_pem;    // trusted beside the system CAs
    std::stop_token stop;                       // cancels the connect and the connection
};

struct WebSocketEvent {
    enum class Kind { text, binary, ping, pong, close };
    Kind kind = Kind::text;
    std::string data;                         // the message, the ping or pong payload, the close reason
    std::optional<std::uint16_t> close_code;  // a close frame's code, when it carried one
};

struct WebSocketError {
    enum class Kind {
        url,        // not a usable ws/wss URL, or plain ws to a host that is not loopback
        request,    // a header of the upgrade request cannot be sent (net::header_fault)
        connect,    // resolving or TCP
        tls,        // the TLS handshake or the certificate checks
        refused,    // the server answered the upgrade with another status
        timeout,    // the connect limit, or the idle limit
        too_large,  // a message above max_message_bytes
        ended,      // the connection ended without a close frame (or after one was exchanged)
        protocol,   // anything else the connection failed on
        cancelled,
    };
    Kind kind = Kind::protocol;
    int status = 0;        // a refused upgrade's status
    std::string body;      // and its body
    Headers headers;       // and its headers
    std::string text;      // the description; URLs redacted
};

template <typename T>
using WebSocketResult = std::expected<T, WebSocketError>;

// Whether connect() takes this URL: ws or wss with a host, plain ws only to the loopback host as
// the URL parser reads it (a name that resolves elsewhere is still refused when connecting).
WebSocketResult<void> check_websocket_url(std::string_view url);

class WebSocket {
public:
    // Connects on the calling coroutine's executor.
    static core::Task<WebSocketResult<std::unique_ptr<WebSocket>>> connect(std::string url, WebSocketOptions options);
    ~WebSocket();  // drops the connection without a close handshake
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    // Sends one message, or a ping; one send at a time.
    core::Task<WebSocketResult<void>> send_text(std::string text);
    core::Task<WebSocketResult<void>> send_binary(std::string bytes);
    core::Task<WebSocketResult<void>> ping(std::string payload = {});
    // Sends a close frame; the peer's answer arrives through receive() as a close event.
    core::Task<WebSocketResult<void>> close(std::uint16_t code = 1000, std::string reason = {});
    // The next frame from the peer. After a close event or an error, every call gives the error
    // that ended the connection (kind ended after a close).
    core::Task<WebSocketResult<WebSocketEvent>> receive();
    // Ends the connection from any thread; waiting and later calls fail as cancelled.
    void cancel();

    struct Connection;
    explicit WebSocket(std::shared_ptr<Connection> connection);

private:
    std::shared_ptr<Connection> m_connection;
};

}  // namespace quarn::net
