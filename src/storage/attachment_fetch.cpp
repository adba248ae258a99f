// The GET behind the attachment commands, on the shared HTTP client: its failures keep the words
// the front end already knows ("fetch attachment: error sending request for url (...)" and so on).

#include <fmt/format.h>

#include "net/http_client.h"
#include "storage/attachments.h"

namespace quarn::storage {
namespace {

constexpr int kMaxRedirects = 10;

std::string describe(const net::HttpError& error, const AttachmentLimits& limits) {
    using Kind = net::HttpError::Kind;
    switch (error.kind) {
        case Kind::too_large:
            return fmt::format("read attachment: attachment is larger than the limit of {} bytes for url ({})",
                               limits.max_bytes, error.url);
        case Kind::body:
        case Kind::sink:
            return "read attachment: " + error.text;
        default:
            return "fetch attachment: " + error.text;
    }
}

// One client serves every attachment of the process: its thread starts with the first fetch, and
// connections (and TLS sessions) to a host are reused by the next. Its transfers run side by side.
net::HttpClient& attachment_client() {
    static net::HttpClient client;
    return client;
}

}  // namespace

Result<std::string> fetch_attachment(std::string_view url, const AttachmentLimits& limits) {
    net::HttpClient& client = attachment_client();
    net::HttpRequest request;
    request.url = std::string(url);
    request.redirects = net::RedirectPolicy::follow(kMaxRedirects);
    request.timeouts = {limits.connect_timeout, limits.stall_timeout, limits.total_timeout};
    request.max_response_bytes = limits.max_bytes;
    auto answer = client.send(std::move(request));
    if (!answer) return fail(describe(answer.error(), limits));
    auto response = net::error_for_status(std::move(*answer));
    if (!response) return fail(describe(response.error(), limits));
    return std::move(response->body);
}

}  // namespace quarn::storage
