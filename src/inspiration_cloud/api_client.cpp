// One JSON request to the cloud service and the classification of its answer; the token is sent
// in the Authorization header only, to the base address's own scheme, host and port.

#include "inspiration_cloud/api_client.h"

#include <fmt/format.h>

#include "core/json.h"
#include "net/http_client.h"
#include "net/url.h"

namespace quarn::inspiration_cloud {
namespace {

// A body that is empty or not JSON becomes null, so a 2xx answer with such a body still succeeds,
// with null as its value.
Json parsed_body(const std::string& body) {
    auto value = json::parse(body);
    return value ? std::move(*value) : Json(nullptr);
}

Json at_pointer(const Json& value, const char* pointer) {
    const Json::json_pointer where(pointer);
    return value.contains(where) ? value.at(where) : Json();
}

bool at_pointer_exists(const Json& value, const char* pointer) { return value.contains(Json::json_pointer(pointer)); }

// Gives "?" unless the body is an object with text at /error/code; for a 500 answer with
// {"error":{"code":"quota"}}, send reports "HTTP 500: quota".
std::string error_code(const Json& body) {
    if (!body.is_object() || !at_pointer_exists(body, "/error/code")) return "?";
    const Json code = at_pointer(body, "/error/code");
    return code.is_string() ? code.get<std::string>() : "?";
}

// Same scheme, host and port.
bool same_origin(const net::UrlParts& a, const net::UrlParts& b) {
    auto port = [](const net::UrlParts& url) -> std::uint16_t {
        return url.port.value_or(url.scheme == "https" ? 443 : 80);
    };
    return a.scheme == b.scheme && a.host == b.host && port(a) == port(b);
}

}  // namespace

std::string describe_error(const CloudError& error) {
    switch (error.kind) {
        case CloudError::Kind::unauthorized: return "401 unauthorized";
        case CloudError::Kind::conflict: return "409 version conflict";
        case CloudError::Kind::network: return "network: " + error.text;
        case CloudError::Kind::server: return "server: " + error.text;
    }
    // Reached only for a kind outside the four enumerators.
    return error.text;
}

CloudApiClient::CloudApiClient(std::string api_base, std::string token)
    : m_api_base(std::move(api_base)), m_token(std::move(token)), m_http(std::make_unique<net::HttpClient>()) {
    while (m_api_base.ends_with('/')) m_api_base.pop_back();
}

CloudApiClient::~CloudApiClient() = default;

std::expected<Json, CloudError> CloudApiClient::send(const Request& request) {
    net::HttpRequest http;
    http.method = request.method;
    http.url = m_api_base + request.path;
    http.headers.emplace_back("Authorization", "Bearer " + m_token);
    http.headers.emplace_back("Accept", "application/json");
    if (request.operation_id) http.headers.emplace_back("Operation-Id", *request.operation_id);
    if (request.body) {
        http.headers.emplace_back("Content-Type", "application/json");
        http.body = request.body->dump();
    }
    // With redirects off, a 3xx answer is not followed, so the Authorization header stays at the
    // base's own address; the answer falls through to a server error such as "HTTP 302: ?".
    http.redirects = net::RedirectPolicy::none();
    http.timeouts = {.connect = kConnectTimeout, .stall = std::nullopt, .total = kRequestTimeout};
    auto answer = m_http->send(std::move(http));
    // A transport failure produces no status and carries only the client's error text.
    if (!answer) return std::unexpected(CloudError{CloudError::Kind::network, nullptr, answer.error().text});
    const Json body = parsed_body(answer->body);
    const int status = answer->status;
    if (status >= 200 && status <= 299) return body;
    if (status == 401) return std::unexpected(CloudError{CloudError::Kind::unauthorized, nullptr, {}});
    // The snake_case details key is preferred over the camelCase one, and with neither present
    // current_record stays null.
    if (status == 409) {
        Json current = nullptr;
        if (body.is_object()) {
            if (at_pointer_exists(body, "/error/details/current_record")) current = at_pointer(body, "/error/details/current_record");
            else if (at_pointer_exists(body, "/error/details/currentRecord")) current = at_pointer(body, "/error/details/currentRecord");
        }
        return std::unexpected(CloudError{CloudError::Kind::conflict, std::move(current), {}});
    }
    return std::unexpected(CloudError{CloudError::Kind::server, nullptr, fmt::format("HTTP {}: {}", status, error_code(body))});
}

std::expected<Json, CloudError> CloudApiClient::upload(std::string_view upload_url, std::string_view ticket,
                                                       std::string bytes) {
    const std::string url = m_api_base + std::string(upload_url);
    auto base = net::parse_url(m_api_base);
    auto target = net::parse_url(url);
    // "/..." keeps the base's origin; anything else ("@host", ":port", "x.evil") may not.
    if (!upload_url.empty() && !upload_url.starts_with('/'))
        return std::unexpected(CloudError{CloudError::Kind::server, nullptr, "upload address leaves the service"});
    if (!base || !target || !same_origin(*base, *target))
        return std::unexpected(CloudError{CloudError::Kind::server, nullptr, "upload address leaves the service"});
    net::HttpRequest http;
    http.method = "PUT";
    http.url = target->url;
    http.headers.emplace_back("Authorization", "Bearer " + m_token);
    http.headers.emplace_back("X-Upload-Ticket", std::string(ticket));
    http.headers.emplace_back("Content-Type", "application/octet-stream");
    http.body = std::move(bytes);
    http.redirects = net::RedirectPolicy::none();
    http.timeouts = {.connect = kConnectTimeout, .stall = std::nullopt, .total = kRequestTimeout};
    auto answer = m_http->send(std::move(http));
    if (!answer) return std::unexpected(CloudError{CloudError::Kind::network, nullptr, answer.error().text});
    const Json body = parsed_body(answer->body);
    if (answer->status >= 200 && answer->status <= 299) return body;
    if (answer->status == 401) return std::unexpected(CloudError{CloudError::Kind::unauthorized, nullptr, {}});
    // A 409 gets no conflict handling here and becomes a server error reading "media upload HTTP
    // 409: <code>".
    return std::unexpected(CloudError{CloudError::Kind::server, nullptr,
                                      fmt::format("media upload HTTP {}: {}", answer->status, error_code(body))});
}

}  // namespace quarn::inspiration_cloud
