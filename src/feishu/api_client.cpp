// The open platform's REST client: requests, the three readings of an answer, the tenant token
// and its cache, the bot's identity, messages, replies and card pushes.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "feishu/api.h"
#include "net/http_async.h"

namespace quarn::feishu {
namespace {

// Answers are small; a larger one is no answer of the platform's.
constexpr std::uint64_t kMaxAnswerBytes = 8u << 20;
// The token is not used in its last five minutes.
constexpr std::uint64_t kTokenMarginSecs = 300;
// Builds and sends the open platform's REST calls. call_api turns an ApiRequest into one HTTP
// request with the base URL, an optional bearer token and a JSON body. It sends the request with
// no redirects and a size cap, then read_answer parses the body and turns any code other than 0
// into a failure. tenant_token first asks the handle's cache, and on a miss fetch_tenant_token
// gets a new token that is stored with an expiry five minutes early. connect_client needs config,
// secret, client and token in that order, while each message and card wrapper fills an ApiRequest
// and awaits call_api. kDefaultExpireSecs is the lifetime assumed when a token answer has no
// unsigned expire.
constexpr std::uint64_t kDefaultExpireSecs = 7200;

// Joins the numeric status and net's reason phrase with one space, or the number and a fixed
// placeholder when net knows no phrase for it.
std::string status_text(int status) {
    const auto phrase = net::reason_phrase(status);
    return fmt::format("{} {}", status, phrase ? *phrase : "<unknown status code>");
}

// A body that is not JSON fails with text chosen by the request's reading: plain gives the parse
// cause alone, checked adds the operation and the HTTP status, and stream adds the operation only.
// The HTTP status is not checked otherwise, so a JSON body with code 0 succeeds whatever the
// status is.
Result<Json> read_answer(const net::HttpResponse& response, const ApiRequest& request) {
    auto parsed = json::parse(response.body);
    if (!parsed) {
        const std::string cause = net::body_error(response, parsed.error()).text;
        switch (request.reading) {
            case Reading::plain: return fail(cause);
            case Reading::checked:
                return fail(fmt::format("Feishu {} response is not JSON (HTTP {}): {}", request.operation,
                                        status_text(response.status), cause));
            case Reading::stream: return fail(fmt::format("Feishu {} response is not JSON: {}", request.operation, cause));
        }
    }
    if (auto refused = refusal_text(*parsed, request.operation)) return fail(std::move(*refused));
    return std::move(*parsed);
}

// Worked numbers: expire_secs 7200 keeps 6900 seconds from now. Any value of 300 or less keeps 0,
// which gives an expiry of now, and cached_token treats now >= expires_at as expired, so such a
// token is never served from the cache.
core::SteadyTime token_expiry(std::uint64_t expire_secs) {
    const core::SteadyTime now = core::clock().steady_now();
    const std::uint64_t keep = expire_secs > kTokenMarginSecs ? expire_secs - kTokenMarginSecs : 0;
    // An expiry beyond what the clock can hold is the latest it can.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(core::SteadyTime::max() - now).count();
    return now + std::chrono::seconds(std::min<std::uint64_t>(keep, static_cast<std::uint64_t>(room)));
}

}  // namespace

// Output is compact (indent -1), and invalid UTF-8 inside strings is replaced instead of throwing,
// so serializing a body or a content string does not fail on bad text.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

FeishuApiClient make_api_client(const FeishuHandle& handle, std::string_view base, std::string_view app_id,
                                std::string_view app_secret) {
    while (base.ends_with('/')) base.remove_suffix(1);
    const FeishuServices& services = handle.services();
    return {.base_url = std::string(base),
            .app_id = std::string(core::trim_white_space(app_id)),
            .app_secret = std::string(core::trim_white_space(app_secret)),
            .http = handle.http(),
            .timeouts = {.connect = services.connect_timeout, .total = services.request_timeout}};
}

// Percent-encodes an id for use as one path segment, then also encodes each '.', which is
// unreserved in percent-encoding. This way an id such as ".." becomes "%2E%2E" and cannot act as a
// dot segment in the URL.
std::string path_id(std::string_view id) { return core::replace_all(core::percent_encode(id), ".", "%2E"); }

// Returns nullopt only when the answer has an integer code equal to 0. A missing or non-integer
// code, or an unsigned code above the int64 maximum, is reported as code=-1, and a missing or
// non-string msg is reported as empty. Example: {"code":5,"msg":"x"} for the operation reply gives
// "Feishu reply failed: code=5, msg=x".
std::optional<std::string> refusal_text(const Json& answer, std::string_view operation) {
    std::int64_t code = -1;
    if (auto found = answer.find("code"); found != answer.end() && found->is_number_integer()) {
        if (found->is_number_unsigned()) {
            const auto value = found->get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                code = static_cast<std::int64_t>(value);
        } else {
            code = found->get<std::int64_t>();
        }
    }
    if (code == 0) return std::nullopt;
    std::string message;
    if (auto found = answer.find("msg"); found != answer.end() && found->is_string()) message = found->get<std::string>();
    return fmt::format("Feishu {} failed: code={}, msg={}", operation, code, message);
}

// The caller's headers come first, then Authorization when a token is set and content-type when a
// body is set. Headers are appended, not merged, so a caller header with the same name is sent as
// well.
core::Task<Result<Json>> call_api(const FeishuApiClient& client, ApiRequest request) {
    net::HttpRequest http;
    http.method = request.method;
    http.url = client.base_url + request.path;
    http.headers = request.headers;
    if (request.token) http.headers.emplace_back("Authorization", "Bearer " + *request.token);
    if (request.body) {
        http.headers.emplace_back("content-type", "application/json");
        http.body = json_text(*request.body);
    }
    // The platform never redirects; a redirect would carry the token elsewhere.
    http.redirects = net::RedirectPolicy::none();
    http.timeouts = client.timeouts;
    // The body read is capped at 8 MiB (8 << 20 bytes).
    http.max_response_bytes = kMaxAnswerBytes;
    auto sending = net::send_async(*client.http, std::move(http));
    auto sent = co_await std::move(sending);
    if (!sent) {
        // A transport failure names send_failure when it is set, otherwise the operation;
        // fetch_tenant_token therefore reports "Feishu token request failed: ...".
        const std::string& word = request.send_failure.empty() ? request.operation : request.send_failure;
        co_return fail(fmt::format("Feishu {} failed: {}", word, sent.error().text));
    }
    co_return read_answer(*sent, request);
}

// Posts the app id and secret with the plain reading, and success needs a string
// tenant_access_token. An expire that is absent, negative, fractional or otherwise not an unsigned
// integer falls back to kDefaultExpireSecs.
core::Task<Result<TenantToken>> fetch_tenant_token(const FeishuApiClient& client) {
    ApiRequest request{.method = "POST",
                       .path = "/open-apis/auth/v3/tenant_access_token/internal",
                       .operation = "token",
                       .send_failure = "token request",
                       .reading = Reading::plain,
                       .body = Json{{"app_id", client.app_id}, {"app_secret", client.app_secret}}};
    auto calling = call_api(client, std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer) co_return fail(std::move(answer).error());
    auto token = answer->find("tenant_access_token");
    if (token == answer->end() || !token->is_string()) co_return fail("Feishu token response missing tenant_access_token");
    TenantToken fetched{.token = token->get<std::string>()};
    if (auto expire = answer->find("expire"); expire != answer->end() && expire->is_number_unsigned())
        fetched.expire_secs = expire->get<std::uint64_t>();
    else
        fetched.expire_secs = kDefaultExpireSecs;
    co_return fetched;
}

// The cache is keyed by app id, so a changed app id misses and fetches a new token. The handle is
// held by value in the coroutine frame, so it stays alive across the await.
core::Task<Result<std::string>> tenant_token(std::shared_ptr<FeishuHandle> handle, FeishuApiClient client) {
    if (auto cached = handle->cached_token(client.app_id)) co_return std::move(*cached);
    // Not under the cache's lock: two callers may both fetch, and the later store wins.
    auto fetching = fetch_tenant_token(client);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return fail(std::move(fetched).error());
    handle->store_token({.app_id = client.app_id, .token = fetched->token, .expires_at = token_expiry(fetched->expire_secs)});
    co_return std::move(fetched->token);
}

// Answers the bot member of the answer, or JSON null when that member is absent; the answer must
// still pass refusal_text first.
core::Task<Result<Json>> bot_info(const FeishuApiClient& client, std::string token) {
    ApiRequest request{.method = "GET",
                       .path = "/open-apis/bot/v3/info",
                       .operation = "bot info",
                       .reading = Reading::plain,
                       .token = std::move(token)};
    auto calling = call_api(client, std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer) co_return fail(std::move(answer).error());
    auto bot = answer->find("bot");
    co_return bot == answer->end() ? Json(nullptr) : *bot;
}

// The content object is sent as a JSON string inside the body, not as a nested object, and the
// query names the receiver as a chat id. The whole answer is returned as it is.
core::Task<Result<Json>> send_message(const FeishuApiClient& client, std::string token, std::string chat_id,
                                      std::string message_type, Json content) {
    ApiRequest request{.method = "POST",
                       .path = "/open-apis/im/v1/messages?receive_id_type=chat_id",
                       .operation = "send message",
                       .token = std::move(token),
                       .body = Json{{"content", json_text(content)},
                                    {"msg_type", std::move(message_type)},
                                    {"receive_id", std::move(chat_id)}}};
    auto calling = call_api(client, std::move(request));
    co_return co_await std::move(calling);
}

// The message id goes through path_id before it is placed in the URL path.
core::Task<Result<Json>> reply_message(const FeishuApiClient& client, std::string token, std::string message_id,
                                       std::string message_type, Json content) {
    ApiRequest request{.method = "POST",
                       .path = fmt::format("/open-apis/im/v1/messages/{}/reply", path_id(message_id)),
                       .operation = "reply",
                       .token = std::move(token),
                       .body = Json{{"content", json_text(content)}, {"msg_type", std::move(message_type)}}};
    auto calling = call_api(client, std::move(request));
    co_return co_await std::move(calling);
}

// The content here is Markdown text sent as a plain string member, and the sequence is passed
// through unchanged. The answer is still parsed and checked for code 0, then dropped.
core::Task<Result<void>> push_card_content(const FeishuApiClient& client, std::string token, std::string card_id,
                                           std::string element_id, std::string content, std::int64_t sequence) {
    ApiRequest request{.method = "PUT",
                       .path = fmt::format("/open-apis/cardkit/v1/cards/{}/elements/{}/content", path_id(card_id),
                                           path_id(element_id)),
                       .operation = "card stream push",
                       .reading = Reading::stream,
                       .token = std::move(token),
                       .body = Json{{"content", std::move(content)}, {"sequence", sequence}}};
    auto calling = call_api(client, std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer) co_return fail(std::move(answer).error());
    co_return Result<void>{};
}

// The steps run in order and the first failure returns: config, secret, a client aimed at the
// services' open-platform endpoint, then a token that is either cached or fetched. On success the
// client and token are handed back together.
core::Task<Result<Connected>> connect_client(std::shared_ptr<FeishuHandle> handle, const platform::Paths& paths) {
    auto config = load_config(paths, handle->credentials());
    if (!config) co_return fail(std::move(config).error());
    auto secret = load_app_secret(handle->credentials());
    if (!secret) co_return fail(std::move(secret).error());
    FeishuApiClient client = make_api_client(*handle, handle->services().endpoints.open_platform, config->app_id, *secret);
    auto fetching = tenant_token(handle, client);
    auto token = co_await std::move(fetching);
    if (!token) co_return fail(std::move(token).error());
    co_return Connected{.client = std::move(client), .token = std::move(*token)};
}

}  // namespace quarn::feishu
