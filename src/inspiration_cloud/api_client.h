#pragma once
// The cloud service's client: one per synchronisation run, JSON requests under the account's base
// address with the run's bearer token, every answer classified as a value or a CloudError.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "inspiration_cloud/cloud.h"

namespace quarn::net {
class HttpClient;
}

namespace quarn::inspiration_cloud {

// Bounds of every request: connecting, and the whole exchange (core's clock).
inline constexpr std::chrono::seconds kConnectTimeout{15};
inline constexpr std::chrono::seconds kRequestTimeout{60};

struct CloudError {
    enum class Kind { unauthorized, conflict, network, server };
    Kind kind = Kind::network;
    Json current_record;  // conflict
    std::string text;     // network, server
};

// "401 unauthorized", "409 version conflict", "network: <text>", "server: <text>".
std::string describe_error(const CloudError& error);

class CloudApiClient {
public:
    explicit CloudApiClient(std::string api_base, std::string token);
    ~CloudApiClient();

    struct Request {
        std::string method;
        std::string path;  // begins with "/"
        std::optional<std::string> operation_id;
        std::optional<Json> body;
    };
    // Blocks the calling thread (the blocking pool).
    std::expected<Json, CloudError> send(const Request& request);
    // The raw upload of a media file to the base address joined with `upload_url`, which must keep
    // the base's scheme, host and port: the token goes nowhere else.
    std::expected<Json, CloudError> upload(std::string_view upload_url, std::string_view ticket, std::string bytes);

    const std::string& api_base() const { return m_api_base; }

private:
    std::string m_api_base;
    std::string m_token;
    std::unique_ptr<net::HttpClient> m_http;
};

}  // namespace quarn::inspiration_cloud
