#pragma once
// Inside the module: the open platform's REST interface. Every operation is one HTTP exchange whose
// JSON answer decides success by its `code`, never by the HTTP status; failures are texts for the
// front end ("Feishu <operation> failed: ..."). The tenant token travels only in the
// Authorization header, which is never logged, and no text ever holds it or the app secret.
// Pulls in Asio (coroutines).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.h"
#include "feishu/feishu.h"
#include "net/http_client.h"

namespace quarn::feishu {

// One command's or one session attempt's view of the app.
struct FeishuApiClient {
    std::string base_url;  // without trailing slashes
    std::string app_id;    // trimmed
    std::string app_secret;  // trimmed
    std::shared_ptr<net::HttpClient> http;
    net::Timeouts timeouts;
};
FeishuApiClient make_api_client(const FeishuHandle& handle, std::string_view base, std::string_view app_id,
                                std::string_view app_secret);

// An id as one path segment: every byte but letters, digits, "-" and "_" percent-encoded, so an
// id never reaches another endpoint (a "/", "?", "#" or ".." of its own stays inside the segment).
std::string path_id(std::string_view id);

// Compact JSON text, non-ASCII characters as UTF-8: request bodies, and cards and contents inside
// them.
std::string json_text(const Json& value);

// How the answer is read.
enum class Reading {
    plain,   // a body that is not JSON fails with the client's own text
    checked,  // ... with "Feishu <op> response is not JSON (HTTP <status>): <text>"
    stream,  // ... with "Feishu <op> response is not JSON: <text>"
};

struct ApiRequest {
    std::string method;
    std::string path;  // from "/", appended to the base
    std::string operation;  // the word of the failure texts ("send message")
    std::string send_failure;  // the word when the exchange fails, when it differs ("token request")
    Reading reading = Reading::checked;
    std::optional<std::string> token;  // sent as the bearer token
    std::optional<Json> body;
    net::Headers headers;  // beside the bearer token and the content type
};
// Sends the request and reads its answer; the whole answer JSON when its `code` is 0.
core::Task<Result<Json>> call_api(const FeishuApiClient& client, ApiRequest request);

// The text of a `code` other than 0 (absent or not an integer: -1), or none for 0.
std::optional<std::string> refusal_text(const Json& answer, std::string_view operation);

struct TenantToken {
    std::string token;
    std::uint64_t expire_secs = 7200;
};
// Always asks the platform; nothing is cached.
core::Task<Result<TenantToken>> fetch_tenant_token(const FeishuApiClient& client);
// The cached token of this app while it is valid, else a fresh one, cached until 300 s before the
// platform's expiry.
core::Task<Result<std::string>> tenant_token(std::shared_ptr<FeishuHandle> handle, FeishuApiClient client);

// The answer's `bot` object; null when it has none.
core::Task<Result<Json>> bot_info(const FeishuApiClient& client, std::string token);
core::Task<Result<Json>> send_message(const FeishuApiClient& client, std::string token, std::string chat_id,
                                      std::string message_type, Json content);
core::Task<Result<Json>> reply_message(const FeishuApiClient& client, std::string token, std::string message_id,
                                       std::string message_type, Json content);
core::Task<Result<void>> push_card_content(const FeishuApiClient& client, std::string token, std::string card_id,
                                           std::string element_id, std::string content, std::int64_t sequence);

// A client for the configured app and its tenant token: configuration, secret, client, token.
struct Connected {
    FeishuApiClient client;
    std::string token;
};
core::Task<Result<Connected>> connect_client(std::shared_ptr<FeishuHandle> handle, const platform::Paths& paths);

}  // namespace quarn::feishu
