#pragma once
// A scripted fake of the Feishu open platform on 127.0.0.1 over TLS (test CA): its REST interface
// issues tenant tokens to the apps it knows, insists on one of them in every other request, and
// answers messages, replies, chats and cards as the platform does; its long-connection endpoint
// hands out the address of a scripted WebSocket server that speaks the platform's frames. A test
// may replace the answer of any endpoint and script each connection. Everything is recorded.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_server.h"
#include "support/test_ca.h"
#include "support/websocket_server.h"
#include "feishu/ws.h"

namespace quarn::feishu::testing {

using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using FakeJson = nlohmann::json;
using quarn::testing::WebSocketScript;
using quarn::testing::WebSocketStep;

inline constexpr const char* kEndpoint = "POST /callback/ws/endpoint";
inline constexpr std::int32_t kServiceId = 7;

// A data frame of the platform's: an event (or a part of one) with the headers it sends.
ws::WsFrame event_frame(std::string payload, std::string message_id = "msg-1", int sum = 1, int seq = 0);
// The acknowledgement the bot owes for `frame`.
ws::WsFrame acknowledgement_of(const ws::WsFrame& frame);
// An "im.message.receive_v1" event of a text message in a group chat that mentions `mentioned`.
std::string message_event(std::string text, std::string mentioned = "ou_bot", std::string message_id = "om_in_1");

class FakeOpenPlatform {
public:
    explicit FakeOpenPlatform(const quarn::testing::TestCa& ca);

    std::string base_url() const;
    void add_app(std::string app_id, std::string secret);
    // The `expire` of token answers; none: the member is left out.
    void set_token_expire(std::optional<FakeJson> expire);
    void set_chats(FakeJson items);
    // Every later request to "<METHOD> <path>" (the path as sent, without its query) is answered so.
    using Answer = std::function<HttpReply(const RecordedRequest&)>;
    void answer(std::string endpoint, Answer answer);
    void answer(std::string endpoint, HttpReply reply);

    // The long connection: each accepted upgrade plays the next script (the last one again once
    // they run out). Without scripts a connection stays open, answering pings.
    void script_connections(std::vector<WebSocketScript> scripts);
    // The `PingInterval` the endpoint announces; none: left out.
    void set_ping_interval(std::optional<FakeJson> interval);
    // Where the endpoint sends the bot; by default the fake's own WebSocket server.
    void set_connection_url(std::string url);
    std::string connection_url() const;
    const quarn::testing::ScriptedWebSocketServer& connections() const { return m_connections; }
    // The frames the bot sent over every connection, decoded.
    std::vector<ws::WsFrame> frames_received() const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& endpoint) const;
    std::size_t token_fetches() const { return requests_to("POST /open-apis/auth/v3/tenant_access_token/internal").size(); }
    // The token issued last.
    std::string last_token() const;

    static HttpReply json(int status, const FakeJson& body);

private:
    HttpReply route(const RecordedRequest& request);
    std::string own_connection_url() const;
    HttpReply platform_answer(const std::string& endpoint, const RecordedRequest& request);

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_apps;  // app id -> secret
    std::set<std::string> m_tokens;
    std::string m_last_token;
    std::optional<FakeJson> m_expire = FakeJson(7200);
    FakeJson m_chats = FakeJson::array();
    std::map<std::string, Answer> m_answers;
    std::uint64_t m_issued = 0;
    std::vector<WebSocketScript> m_scripts;
    std::size_t m_connection_count = 0;
    std::optional<FakeJson> m_ping_interval = FakeJson(120);
    std::optional<std::string> m_connection_url;
    quarn::testing::ScriptedHttpServer m_server;
    quarn::testing::ScriptedWebSocketServer m_connections;
};

}  // namespace quarn::feishu::testing
