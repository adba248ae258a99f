// The OpenAPI relay: the front end names a path below the service's fixed OpenAPI base, a method,
// a body and the user's token; the host makes the request and hands back status and body.

#include <algorithm>

#include <fmt/format.h>

#include "net/http_async.h"
#include "workbuddy/operations.h"

namespace quarn::workbuddy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBasePath = "/openapi/v2";
constexpr auto kRelayLimit = 60s;

bool is_token(std::string_view text) {
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kSymbols.find(c) != std::string_view::npos;
    });
}

}  // namespace

Result<void> decode(const json::Value& value, RelayRequest& request) {
    return json::decode_struct(value, "WorkBuddyRelayRequest",
                               {json::required("path", request.path), json::required("method", request.method),
                                json::optional("body", request.body),
                                json::required("accessToken", request.access_token)});
}

Result<RelayRequest> relay_request_of(const json::Json& value) { return json::decode_value<RelayRequest>(value); }

core::Task<Result<Json>> relay(Service service, RelayRequest relayed) {
    // Only the path is the front end's: the host never comes from the request.
    if (relayed.path.empty() || relayed.path.front() != '/' || relayed.path.find("://") != std::string::npos)
        co_return fail(fmt::format("invalid WorkBuddy OpenAPI path: {}", relayed.path));
    if (!is_token(relayed.method)) co_return fail(fmt::format("invalid HTTP method: {}", relayed.method));

    net::HttpClient client(service.client);
    net::HttpRequest request;
    request.method = relayed.method;
    request.url = fmt::format("https://{}{}{}", service.hosts.web_host, kBasePath, relayed.path);
    request.headers = {{"Authorization", fmt::format("Bearer {}", relayed.access_token)}};
    if (relayed.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(*relayed.body);
    }
    request.redirects = net::RedirectPolicy::none();
    request.timeouts = {std::nullopt, std::nullopt, kRelayLimit};
    request.max_response_bytes = kMaxBodyBytes;
    auto answer = co_await net::send_async(client, std::move(request));
    if (!answer) co_return fail(answer.error().text);
    co_return http_result(answer->status, answer->body);
}

}  // namespace quarn::workbuddy
