#pragma once
// Inside workbuddy: what the commands run, and the texts the front end gets. Pulls in Asio
// (core/async.h) for the coroutines.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/json.h"
#include "host/host.h"
#include "workbuddy/workbuddy.h"

namespace quarn::workbuddy {

using Json = host::Json;

inline constexpr std::string_view kInvalidUrl = "invalid WorkBuddy URL";
inline constexpr std::string_view kUntrustedUrl = "untrusted WorkBuddy cloud URL";

// ---- ACP connections (acp_connections.cpp) ----

// workbuddy_acp_open: {"status","handle","connectionId"}.
// The forwarding task runs on `runtime`.
core::Task<Result<Json>> open_connection(core::Runtime& runtime, std::shared_ptr<WorkBuddyAcpState> state,
                                         std::string owner, std::string url, std::string token,
                                         host::Channel channel);
// workbuddy_acp_post: {"status","body"}.
core::Task<Result<Json>> post_message(std::shared_ptr<WorkBuddyAcpState> state, std::string owner,
                                      std::string handle, std::string body);
// workbuddy_acp_close: null.
Result<Json> close_connection(WorkBuddyAcpState& state, std::string_view owner, std::string_view handle);

// ---- cloud resources and artifacts (cloud_resources.cpp) ----

// workbuddy_cloud_resource: {"status","body","bytes","mimeType"}.
core::Task<Result<Json>> fetch_resource(Service service, std::string url, std::string token, bool binary);

// workbuddy_cloud_save_bytes: null. The destination must be a path the user chose in a save
// dialog of this run, or lie inside Quarn's own folder for artifacts (<data folder>/workbuddy); the
// write runs on the blocking pool.
core::Task<Result<Json>> save_artifact(host::AppHandle app, std::vector<std::uint8_t> bytes, std::string path);

// ---- the OpenAPI relay (openapi_relay.cpp) ----

struct RelayRequest {
    std::string path;
    std::string method;
    std::optional<std::string> body;
    std::string access_token;
};
// Found by the JSON reader through argument-dependent lookup.
Result<void> decode(const json::Value& value, RelayRequest& request);
Result<RelayRequest> relay_request_of(const json::Json& value);
// workbuddy_openapi: {"status","body"}.
core::Task<Result<Json>> relay(Service service, RelayRequest request);

// {"status","body"} with the body's bytes as UTF-8, invalid sequences replaced.
Json http_result(int status, std::string_view body);

}  // namespace quarn::workbuddy
