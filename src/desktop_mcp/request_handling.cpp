// Serving the endpoint: each request is checked (host, authorisation, path, method, content type,
// size), parsed as one JSON-RPC 2.0 message and answered; ping, initialize and tools/list here,
// tools/call in tools.cpp.

#include "config/config.h"
#include "core/json.h"
#include "core/random.h"
#include "desktop_mcp/endpoint.h"

namespace quarn::desktop_mcp {
namespace {

constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::string_view kServerName = "quarn-desktop";
constexpr std::string_view kInstructions =
    "Read local and signed-in cloud Quarn data. Tools are read-only. The desktop app must remain running. "
    "Local notes excluded from AI context are not shared.";

// This is a bare {"error": text} body for refusals made before any JSON-RPC message is read, so it
// carries no id or code.
Json plain_error(std::string_view text) { return Json{{"error", text}}; }

// Tab and the visible bytes 0x20..0x7E only.
bool is_plain_header_text(std::string_view value) {
    // CR, LF, other controls, DEL and every byte from 0x80 fail the check. For example, "Bearer
    // abc\r" is refused before any comparison.
    for (unsigned char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

// The settings are copied under the state lock so each check works on one consistent snapshot
// without holding the lock while it runs.
Config settings_copy(DesktopMcpState& state) {
    std::lock_guard lock(state.state_lock);
    return state.inner.settings;
}

bool is_authorized(const net::Headers& headers, const Config& settings) {
    auto host = net::find_header(headers, "host");
    if (!host || !is_plain_header_text(*host) || !settings.enabled) return false;
    const std::string port = std::to_string(settings.port);
    if (*host != "127.0.0.1:" + port && *host != "localhost:" + port) return false;
    // Browser pages always send an Origin; agent clients never do.
    if (net::find_header(headers, "origin")) return false;
    auto authorization = net::find_header(headers, "authorization");
    if (!authorization || !is_plain_header_text(*authorization)) return false;
    // The whole header must match "Bearer " plus the token, byte for byte, so "bearer <token>" or
    // a trailing space fails.
    return core::constant_time_equal(*authorization, "Bearer " + settings.token);
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kBlanks);
    // Text that is empty or all blanks gives an empty view.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool is_json_content(const net::Headers& headers) {
    auto type = net::find_header(headers, "content-type");
    if (!type || !is_plain_header_text(*type)) return false;
    std::string_view media = *type;
    // The media type is the part before any ';', trimmed. " application/json ; charset=utf-8"
    // passes, but "Application/JSON" does not.
    return trim_blanks(media.substr(0, media.find(';'))) == "application/json";
}

std::string_view path_of(std::string_view target) {
    std::string_view path = target.substr(0, target.find('?'));
    // The query is dropped before comparing. "/mcp?x=1" matches "/mcp" but "/mcp/" does not, and
    // an empty target counts as "/".
    return path.empty() ? "/" : path;
}

std::optional<net::ServerResponse> refusal_for(const net::ServerRequest& request, const Config& settings) {
    // Authorisation is checked first, so a request without valid credentials gets 401 whatever its
    // path, method or content type.
    if (!is_authorized(request.headers, settings)) return json_response(401, plain_error("MCP authentication required"));
    if (path_of(request.target) != "/mcp") return json_response(404, plain_error("Not found"));
    if (request.method != "POST")
        return json_response(405, plain_error("Use POST; this MCP has no notification stream"));
    if (!is_json_content(request.headers)) return json_response(415, plain_error("Use application/json"));
    return std::nullopt;
}

Json initialize_result() {
    return Json{{"protocolVersion", kProtocolVersion},
                {"capabilities", {{"tools", Json::object()}}},
                {"serverInfo", {{"name", kServerName}, {"version", config::kAppVersion}}},
                {"instructions", kInstructions}};
}

}  // namespace

net::ServerResponse json_response(int status, const Json& value) {
    net::ServerResponse response;
    response.status = status;
    response.headers = {{"content-type", "application/json"}, {"cache-control", "no-store"}};
    // The value is written compactly, and invalid UTF-8 in strings becomes U+FFFD instead of
    // throwing. Members come out sorted because nlohmann::json keeps objects in a std::map.
    response.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

Json jsonrpc_error(const Json& id, int code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json jsonrpc_result(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json tool_error_result(std::string_view text) {
    // A tool's failure goes inside a successful result as one text item with isError set, not as a
    // JSON-RPC error.
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}

std::optional<net::ServerResponse> screen_request(const net::ServerRequest& head, DesktopMcpState& state) {
    return refusal_for(head, settings_copy(state));
}

void handle_request(net::ServerRequest request, net::Responder respond, const host::AppHandle& app,
                    const std::shared_ptr<DesktopMcpState>& state) {
    // This snapshot is checked here and then passed to call_tool as the settings the call was
    // admitted under.
    const Config settings = settings_copy(*state);
    // The screen judged the head already; settings may have changed since, so judge again.
    if (auto refused = refusal_for(request, settings)) return respond(std::move(*refused));

    auto parsed = json::parse(request.body);
    if (!parsed) return respond(json_response(400, jsonrpc_error(nullptr, -32700, "Parse error")));
    const Json& message = *parsed;
    // The id is taken before validity is checked, so even an "Invalid request" answer echoes it; a
    // non-object message gets null.
    Json id = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
    const bool valid = message.is_object() && message.contains("jsonrpc") && message["jsonrpc"] == "2.0" &&
                       message.contains("method") && message["method"].is_string();
    if (!valid) return respond(json_response(400, jsonrpc_error(id, -32600, "Invalid request")));
    // A message without "id" is a notification and gets 202 with no body. An explicit "id": null
    // still counts as having an id.
    if (!message.contains("id")) {
        net::ServerResponse accepted;
        accepted.status = 202;
        return respond(std::move(accepted));
    }

    // get_ref cannot throw here, because `valid` already required a string method.
    const std::string& method = message["method"].get_ref<const std::string&>();
    if (method == "ping") return respond(json_response(200, jsonrpc_result(id, Json::object())));
    if (method == "initialize") return respond(json_response(200, jsonrpc_result(id, initialize_result())));
    if (method == "tools/list") return respond(json_response(200, jsonrpc_result(id, tools_document())));
    if (method == "tools/call")
        return call_tool(id, message, settings, app, state, std::move(respond), std::move(request.abandoned));
    // An unknown method still gets HTTP 200, with the JSON-RPC error -32601.
    respond(json_response(200, jsonrpc_error(id, -32601, "Method not found")));
}

Result<std::unique_ptr<net::HttpServer>> listen(const host::AppHandle& app, const std::shared_ptr<DesktopMcpState>& state,
                                                std::uint16_t port) {
    // The callbacks hold only a weak pointer, so the server does not keep the state alive. Once
    // the state is gone, every request gets 401.
    std::weak_ptr<DesktopMcpState> weak = state;
    net::HttpServerOptions options;
    options.port = port;
    options.max_connections = kMaxConnections;
    options.max_body_bytes = kMaxBodyBytes;
    // A tools/call waits up to 30 s for its answer; the connection's own limit ends everything.
    options.idle_timeout = kConnectionLimit;
    // Both limits are 60 s, above the 30 s a tools/call waits for its answer.
    options.connection_limit = kConnectionLimit;
    options.screen = [weak](const net::ServerRequest& head) -> std::optional<net::ServerResponse> {
        auto state = weak.lock();
        if (!state) return json_response(401, plain_error("MCP authentication required"));
        return screen_request(head, *state);
    };
    options.refusal = [](int status) -> std::optional<net::ServerResponse> {
        // Only 413 gets a JSON body from here; every other status yields nullopt.
        if (status == 413) return json_response(413, plain_error("Request body too large"));
        return std::nullopt;
    };
    auto handler = [app, weak](net::ServerRequest request, net::Responder respond) {
        auto state = weak.lock();
        if (!state) return respond(json_response(401, plain_error("MCP authentication required")));
        handle_request(std::move(request), std::move(respond), app, state);
    };
    return net::HttpServer::start(std::move(handler), options);
}

}  // namespace quarn::desktop_mcp
