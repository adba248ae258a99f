#pragma once
// Inside the module: what the server's lifecycle, the request handling and the tool calls share.

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "desktop_mcp/desktop_mcp.h"
#include "host/host.h"
#include "net/http_server.h"

namespace quarn::desktop_mcp {

inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::size_t kMaxBodyBytes = 65536;
inline constexpr auto kConnectionLimit = std::chrono::seconds(60);
inline constexpr std::size_t kMaxPending = 16;
inline constexpr auto kAnswerDeadline = std::chrono::seconds(30);
inline constexpr std::size_t kMaxAnswerBytes = 2'000'000;

inline constexpr std::string_view kUnavailable = "Quarn is unavailable. Open the desktop app and retry.";
inline constexpr std::string_view kTooLarge = "Result too large; narrow your query.";

// A response with content-type application/json, cache-control no-store and the value written
// compactly with its member names in ascending byte order.
net::ServerResponse json_response(int status, const Json& value);
Json jsonrpc_error(const Json& id, int code, std::string_view message);
Json jsonrpc_result(const Json& id, Json result);
Json tool_error_result(std::string_view text);

// The refusal that the request's head already earns (authorisation, path, method, content type),
// judged with the settings in force now.
std::optional<net::ServerResponse> screen_request(const net::ServerRequest& head, DesktopMcpState& state);
// Answers one request that passed the screen; tools/call answers later, through `respond`.
void handle_request(net::ServerRequest request, net::Responder respond, const host::AppHandle& app,
                    const std::shared_ptr<DesktopMcpState>& state);

// The stored tools document, parsed afresh: {"tools":[...]}.
Json tools_document();
bool is_listed_tool(const Json& tools, std::string_view name);
// Forwards a tools/call to the main window and answers when the front end does, when 30 s have
// passed, when the waiting calls are emptied, or not at all when the client left.
void call_tool(const Json& id, const Json& message, const Config& admitted, const host::AppHandle& app,
               const std::shared_ptr<DesktopMcpState>& state, net::Responder respond, std::stop_token abandoned);
// Takes every waiting call out (under the state lock, which the caller holds); answer_unavailable
// then ends them, outside the lock.
std::vector<std::shared_ptr<PendingCall>> take_pending(DesktopMcpInner& inner);
void answer_unavailable(const std::vector<std::shared_ptr<PendingCall>>& calls);

// Binds 127.0.0.1:port and serves the endpoint there.
Result<std::unique_ptr<net::HttpServer>> listen(const host::AppHandle& app, const std::shared_ptr<DesktopMcpState>& state,
                                                std::uint16_t port);

}  // namespace quarn::desktop_mcp
