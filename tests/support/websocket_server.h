#pragma once
// A scripted WebSocket server on 127.0.0.1 (ws, or wss with a test identity): a route looks at each
// upgrade request and either refuses it with a status or accepts it and plays a sequence of steps
// (frames, pings, silence, a close, a connection dropped mid-frame). After the last step it answers
// pings and records messages until the client closes. Everything received is recorded.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.h"
#include "support/test_ca.h"

namespace quarn::testing {

struct ReceivedMessage {
    bool binary = false;
    std::string data;
};

// Text frames to send in answer to one received message.
using WebSocketResponder = std::function<std::vector<std::string>(const ReceivedMessage&)>;

struct WebSocketStep {
    enum class Kind { text, binary, ping, receive, await_text, close, silence, drop, cut_frame, echo, answer, respond };
    Kind kind = Kind::text;
    std::string data;  // the frame's payload, the ping's payload or the close reason
    std::uint16_t close_code = 1000;
    std::chrono::milliseconds duration{0};
    WebSocketResponder responder;

    static WebSocketStep text(std::string data) { return make(Kind::text, std::move(data)); }
    static WebSocketStep binary(std::string data) { return make(Kind::binary, std::move(data)); }
    static WebSocketStep ping(std::string payload = {}) { return make(Kind::ping, std::move(payload)); }
    // Waits for one message from the client (recorded like every other).
    static WebSocketStep receive() { return make(Kind::receive); }
    // Reads messages (all recorded) until a text message that contains `part`.
    static WebSocketStep await_text(std::string part) { return make(Kind::await_text, std::move(part)); }
    static WebSocketStep close(std::uint16_t code, std::string reason = {}) {
        WebSocketStep step = make(Kind::close, std::move(reason));
        step.close_code = code;
        return step;
    }
    // Neither reads nor writes for this long (so the client's pings go unanswered).
    static WebSocketStep silence(std::chrono::milliseconds duration) {
        WebSocketStep step = make(Kind::silence);
        step.duration = duration;
        return step;
    }
    // Closes the TCP connection without a close frame.
    static WebSocketStep drop() { return make(Kind::drop); }
    // Starts a binary frame that announces more bytes than follow, then drops the connection.
    static WebSocketStep cut_frame() { return make(Kind::cut_frame); }
    // Sends every message back until the client closes.
    static WebSocketStep echo() { return make(Kind::echo); }
    // Answers every message with this text frame until the client closes.
    static WebSocketStep answer(std::string text) { return make(Kind::answer, std::move(text)); }
    // Sends what the responder makes of each message, until a text message that contains `until`
    // has been answered.
    static WebSocketStep respond(WebSocketResponder responder, std::string until) {
        WebSocketStep step = make(Kind::respond, std::move(until));
        step.responder = std::move(responder);
        return step;
    }

private:
    static WebSocketStep make(Kind kind, std::string data = {}) {
        WebSocketStep step;
        step.kind = kind;
        step.data = std::move(data);
        return step;
    }
};

struct WebSocketScript {
    std::optional<int> refuse_status;  // answer the upgrade with this status instead of 101
    std::string refuse_body;
    HeaderList refuse_headers;
    std::vector<WebSocketStep> steps;

    static WebSocketScript refuse(int status, std::string body = {}) {
        WebSocketScript script;
        script.refuse_status = status;
        script.refuse_body = std::move(body);
        return script;
    }
    static WebSocketScript play(std::vector<WebSocketStep> steps) {
        WebSocketScript script;
        script.steps = std::move(steps);
        return script;
    }
};

using WebSocketRoute = std::function<WebSocketScript(const RecordedRequest& upgrade)>;

class ScriptedWebSocketServer {
public:
    explicit ScriptedWebSocketServer(WebSocketRoute route, std::optional<TlsIdentity> tls = std::nullopt);
    ~ScriptedWebSocketServer();  // stops at once, also with connections open
    ScriptedWebSocketServer(const ScriptedWebSocketServer&) = delete;
    ScriptedWebSocketServer& operator=(const ScriptedWebSocketServer&) = delete;

    std::uint16_t port() const;
    // "ws(s)://<host>:<port><path>".
    std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const;
    std::vector<RecordedRequest> upgrades() const;
    std::vector<ReceivedMessage> received() const;
    std::size_t pongs() const;  // pongs received
    // Close codes the clients sent, in order.
    std::vector<std::uint16_t> client_close_codes() const;
    std::size_t open_connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quarn::testing
