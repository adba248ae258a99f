/*
 * Implements the fake open platform. One scripted HTTPS server answers REST calls through route,
 * which prefers a test's answer for the exact "METHOD path" and otherwise falls back to
 * platform_answer's built-in behaviour. A scripted WebSocket server gives each accepted upgrade
 * the next connection script. All settings (apps, tokens, scripts, ping interval, connection URL,
 * chats) sit behind one mutex, which the server callbacks and the test's setters share. The file
 * also builds the event frames, message events and acknowledgements that tests compare against.
 */
#include "fake_platform.h"

#include <fmt/format.h>

namespace quarn::feishu::testing {
namespace {

FakeJson body_of(const RecordedRequest& request) {
    // With exceptions off, nlohmann returns a discarded value on bad input. Anything that is not
    // an object, an empty body included, becomes an empty object, so value() lookups fall back to
    // their defaults.
    FakeJson body = FakeJson::parse(request.body, nullptr, false);
    return body.is_object() ? body : FakeJson::object();
}

// The key that both scripted answers and requests_to use, such as POST /callback/ws/endpoint.
std::string endpoint_of(const RecordedRequest& request) { return request.method + " " + request.path(); }

}  // namespace

ws::WsFrame event_frame(std::string payload, std::string message_id, int sum, int seq) {
    // Fixed seq_id, log_id and trace_id let a decoded acknowledgement be compared field for field.
    // type is the first header, which tests rewrite through headers[0].
    return {.seq_id = 11,
            .log_id = 22,
            .service = kServiceId,
            .method = ws::kDataMethod,
            .headers = {{"type", "event"},
                        {"message_id", std::move(message_id)},
                        {"sum", std::to_string(sum)},
                        {"seq", std::to_string(seq)},
                        {"trace_id", "tr-1"}},
            .payload = std::move(payload)};
}

ws::WsFrame acknowledgement_of(const ws::WsFrame& frame) {
    // Copies every field and header of the frame, then appends biz_rt=0 and replaces the payload;
    // the bot's decoded acknowledgement must equal this frame.
    ws::WsFrame acknowledgement = frame;
    acknowledgement.headers.push_back({"biz_rt", "0"});
    acknowledgement.payload = R"({"code":200})";
    return acknowledgement;
}

std::string message_event(std::string text, std::string mentioned, std::string message_id) {
    // The message's content member is itself a JSON string dumped from {text}. mentions holds one
    // entry with the given open_id, and event_id is ev- followed by the message id.
    const FakeJson content = {{"text", std::move(text)}};
    return FakeJson{{"schema", "2.0"},
                    {"header", {{"event_id", "ev-" + message_id}, {"event_type", "im.message.receive_v1"}}},
                    {"event",
                     {{"sender", {{"sender_id", {{"open_id", "ou_user"}}}, {"sender_type", "user"}}},
                      {"message",
                       {{"chat_id", "oc_team"},
                        {"chat_type", "group"},
                        {"content", content.dump()},
                        {"mentions", FakeJson::array({{{"id", {{"open_id", std::move(mentioned)}}}, {"key", "@_user_1"}}})},
                        {"message_id", std::move(message_id)},
                        {"message_type", "text"}}}}}}
        .dump();
}

FakeOpenPlatform::FakeOpenPlatform(const quarn::testing::TestCa& ca)
    : m_server([this](const RecordedRequest& request) { return route(request); }, ca.issue_for_loopback()),
      m_connections(
          [this](const RecordedRequest&) {
              std::lock_guard lock(m_mutex);
              // Checked first because size() - 1 would wrap around on an empty vector; with no
              // scripts, a default WebSocketScript is played.
              if (m_scripts.empty()) return WebSocketScript{};
              // Upgrade n, counting from 0, plays script n and replays the last script once the
              // list runs out. With two scripts, upgrades 0, 1, 2 and 3 play scripts 0, 1, 1 and
              // 1.
              const std::size_t next = std::min(m_connection_count++, m_scripts.size() - 1);
              return m_scripts[next];
          },
          ca.issue_for_loopback()) {}

void FakeOpenPlatform::script_connections(std::vector<WebSocketScript> scripts) {
    std::lock_guard lock(m_mutex);
    m_scripts = std::move(scripts);
    // Resetting the count makes the first upgrade after a new script list play that list's first
    // script.
    m_connection_count = 0;
}

void FakeOpenPlatform::set_ping_interval(std::optional<FakeJson> interval) {
    std::lock_guard lock(m_mutex);
    m_ping_interval = std::move(interval);
}

void FakeOpenPlatform::set_connection_url(std::string url) {
    std::lock_guard lock(m_mutex);
    m_connection_url = std::move(url);
}

std::string FakeOpenPlatform::connection_url() const {
    std::lock_guard lock(m_mutex);
    // A URL set by the test wins; otherwise the fake's own WebSocket address is used.
    return m_connection_url.value_or(own_connection_url());
}

std::string FakeOpenPlatform::own_connection_url() const {
    // device_id and service_id carry kServiceId into the query, which read_endpoint needs and the
    // connection test expects in the upgrade target.
    return m_connections.url(fmt::format("/ws?device_id=dev-1&service_id={}", kServiceId));
}

std::vector<ws::WsFrame> FakeOpenPlatform::frames_received() const {
    std::vector<ws::WsFrame> frames;
    // Only binary messages that decode count. Text messages and undecodable bytes are left out
    // silently, so sizes here count decodable frames only.
    for (const auto& message : m_connections.received())
        if (message.binary)
            if (auto frame = ws::decode_frame(message.data)) frames.push_back(std::move(*frame));
    return frames;
}

std::string FakeOpenPlatform::base_url() const {
    std::string url = m_server.url("/");
    // Drops the trailing slash of the root URL, so callers append paths that start with /.
    url.pop_back();
    return url;
}

void FakeOpenPlatform::add_app(std::string app_id, std::string secret) {
    std::lock_guard lock(m_mutex);
    m_apps[std::move(app_id)] = std::move(secret);
}

void FakeOpenPlatform::set_token_expire(std::optional<FakeJson> expire) {
    std::lock_guard lock(m_mutex);
    m_expire = std::move(expire);
}

void FakeOpenPlatform::set_chats(FakeJson items) {
    std::lock_guard lock(m_mutex);
    m_chats = std::move(items);
}

void FakeOpenPlatform::answer(std::string endpoint, Answer answer) {
    std::lock_guard lock(m_mutex);
    // A later answer for the same endpoint replaces the earlier one; answers are overwritten,
    // never removed.
    m_answers[std::move(endpoint)] = std::move(answer);
}

void FakeOpenPlatform::answer(std::string endpoint, HttpReply reply) {
    // The reply is captured by value, so every matching request gets the same reply.
    answer(std::move(endpoint), [reply](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> FakeOpenPlatform::requests() const { return m_server.requests(); }

std::vector<RecordedRequest> FakeOpenPlatform::requests_to(const std::string& endpoint) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : m_server.requests())
        if (endpoint_of(request) == endpoint) matching.push_back(std::move(request));
    return matching;
}

std::string FakeOpenPlatform::last_token() const {
    std::lock_guard lock(m_mutex);
    return m_last_token;
}

HttpReply FakeOpenPlatform::json(int status, const FakeJson& body) {
    // Uses HttpReply::ok for the body and the JSON content type, then overrides the status, so 400
    // and 404 answers keep their JSON body.
    HttpReply reply = HttpReply::ok(body.dump(), "application/json; charset=utf-8");
    reply.status = status;
    return reply;
}

HttpReply FakeOpenPlatform::route(const RecordedRequest& request) {
    const std::string endpoint = endpoint_of(request);
    Answer scripted;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_answers.find(endpoint); found != m_answers.end()) scripted = found->second;
    }
    if (scripted) return scripted(request);
    return platform_answer(endpoint, request);
}

HttpReply FakeOpenPlatform::platform_answer(const std::string& endpoint, const RecordedRequest& request) {
    // Held for the whole answer, which reads the apps and tokens and raises m_issued.
    std::lock_guard lock(m_mutex);
    const FakeJson body = body_of(request);
    if (endpoint == "POST /open-apis/auth/v3/tenant_access_token/internal") {
        const auto app = m_apps.find(body.value("app_id", ""));
        // An unknown app or a wrong secret is answered with HTTP 200 and a nonzero code.
        if (app == m_apps.end() || app->second != body.value("app_secret", ""))
            return json(200, {{"code", 10014}, {"msg", "app secret invalid"}});
        // m_issued is one counter for tokens, message ids and card ids, so ids issued by this fake
        // never repeat across kinds.
        m_last_token = fmt::format("t-{}-{}", app->first, ++m_issued);
        m_tokens.insert(m_last_token);
        FakeJson answer = {{"code", 0}, {"msg", "ok"}, {"tenant_access_token", m_last_token}};
        if (m_expire) answer["expire"] = *m_expire;
        return json(200, answer);
    }
    // Served before the bearer check, so the endpoint needs only AppID and AppSecret in its body.
    if (endpoint == kEndpoint) {
        const auto app = m_apps.find(body.value("AppID", ""));
        if (app == m_apps.end() || app->second != body.value("AppSecret", ""))
            return json(200, {{"code", 1000040345}, {"msg", "system busy"}});
        FakeJson data = {{"URL", m_connection_url.value_or(own_connection_url())}};
        // ClientConfig is present only while a ping interval is set. The interval is passed as
        // JSON exactly as given, so tests can announce strings or negative numbers.
        if (m_ping_interval) data["ClientConfig"] = {{"PingInterval", *m_ping_interval}, {"ReconnectCount", -1}};
        return json(200, {{"code", 0}, {"data", data}, {"msg", "ok"}});
    }
    const auto bearer = request.header("Authorization");
    // Every other endpoint needs "Bearer " plus a token this fake issued; substr(7) strips those
    // seven characters.
    if (!bearer || !bearer->starts_with("Bearer ") || !m_tokens.contains(bearer->substr(7)))
        return json(400, {{"code", 99991663}, {"msg", "Invalid access token for authorization."}});
    const std::string path = request.path();
    if (endpoint == "GET /open-apis/bot/v3/info")
        return json(200, {{"bot", {{"activate_status", 2}, {"app_name", "Quarn 助手"}, {"open_id", "ou_bot"}}},
                          {"code", 0},
                          {"msg", "ok"}});
    if (endpoint == "POST /open-apis/im/v1/messages")
        return json(200, {{"code", 0},
                          {"data", {{"chat_id", body.value("receive_id", "")}, {"message_id", fmt::format("om_{}", ++m_issued)}}},
                          {"msg", "success"}});
    // Replies and PATCH updates match by prefix and suffix, because the message id sits inside the
    // path.
    if (request.method == "POST" && path.starts_with("/open-apis/im/v1/messages/") && path.ends_with("/reply"))
        return json(200, {{"code", 0}, {"data", {{"message_id", fmt::format("om_reply_{}", ++m_issued)}}}, {"msg", "success"}});
    if (request.method == "PATCH" && path.starts_with("/open-apis/im/v1/messages/"))
        return json(200, {{"code", 0}, {"data", FakeJson::object()}, {"msg", "success"}});
    if (endpoint == "GET /open-apis/im/v1/chats")
        return json(200, {{"code", 0}, {"data", {{"has_more", false}, {"items", m_chats}}}, {"msg", "success"}});
    if (endpoint == "POST /open-apis/cardkit/v1/cards")
        return json(200, {{"code", 0}, {"data", {{"card_id", fmt::format("card_{}", ++m_issued)}}}, {"msg", "success"}});
    if (request.method == "PUT" && path.starts_with("/open-apis/cardkit/v1/cards/") && path.ends_with("/content"))
        return json(200, {{"code", 0}, {"msg", "success"}});
    if (request.method == "PATCH" && path.starts_with("/open-apis/cardkit/v1/cards/") && path.ends_with("/settings"))
        return json(200, {{"code", 0}, {"msg", "success"}});
    // Anything not matched above gets a JSON 404.
    return json(404, {{"code", 404}, {"msg", "404 page not found"}});
}

}  // namespace quarn::feishu::testing
