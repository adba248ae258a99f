// The five WebDAV requests on the shared HTTP client, their success statuses and texts, and the
// connection test.
#include "webdav/requests.h"

#include <chrono>

#include <fmt/format.h>

#include "core/text.h"
#include "net/http_async.h"

namespace quarn::webdav {
namespace {

// Builds texts such as "Upload failed with status 500" for a status the caller does not accept.
std::unexpected<std::string> status_error(std::string_view what, int status) {
    return fail(fmt::format("{} failed with status {}", what, status));
}

}  // namespace

// The timeout is checked before the kind, so a connect that times out reads as a timeout, not as a
// connection failure.
std::string request_error(const net::HttpError& error) {
    if (error.timed_out) return "WebDAV request timed out";
    if (error.kind == net::HttpError::Kind::connect) return "Cannot connect to the WebDAV server: " + error.text;
    return error.text;
}

// Every HTTP status, 4xx and 5xx included, comes back as a response for the caller to judge; only
// a transport failure becomes an error, in request_error's text.
core::Task<Result<net::HttpResponse>> send(const WebdavClient& client, std::string_view method, Segments segments,
                                           std::optional<std::string> body, net::Headers headers) {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = remote_url(client, segments);
    request.headers = std::move(headers);
    if (body) request.body = std::move(*body);
    // Up to ten redirects are followed before the request fails.
    request.redirects = net::RedirectPolicy::follow(10);
    request.timeouts.connect = client.connect_timeout;
    request.timeouts.total = client.total_timeout;
    // No user name: no credentials at all, so a challenge reaches the caller as its 401.
    if (!client.username.empty())
        request.credentials = net::Credentials{client.username, client.password, net::AuthScheme::any};
    auto response = co_await net::send_async(*client.http, std::move(request));
    if (!response) co_return fail(request_error(response.error()));
    co_return std::move(*response);
}

// The response and any transport failure are both discarded, so only a later request shows whether
// the folder now exists.
core::Task<void> mkcol(const WebdavClient& client, Segments segments) {
    net::Headers none;
    auto dropped = co_await send(client, "MKCOL", std::move(segments), std::nullopt, std::move(none));
    (void)dropped;
}

core::Task<void> ensure_collection(const WebdavClient& client) {
    Segments folder;
    // The remote folder is created before "notes", because a WebDAV server refuses MKCOL when the
    // parent collection is missing.
    co_await mkcol(client, std::move(folder));
    Segments notes{"notes"};
    co_await mkcol(client, std::move(notes));
}

core::Task<Result<int>> propfind(const WebdavClient& client) {
    // Without Depth a server takes infinity, which Apache refuses.
    Segments folder;
    net::Headers depth{{"Depth", "0"}};
    auto response = co_await send(client, "PROPFIND", std::move(folder), std::nullopt, std::move(depth));
    if (!response) co_return fail(response.error());
    // The status is returned unjudged: test_connection decides what 200, 207, 401 and 404 mean.
    co_return response->status;
}

core::Task<Result<std::optional<RemoteText>>> get_json(const WebdavClient& client, Segments segments) {
    net::Headers accept{{"Accept", "application/json"}};
    auto response = co_await send(client, "GET", std::move(segments), std::nullopt, std::move(accept));
    if (!response) co_return fail(response.error());
    // A missing file is a normal outcome (none), not an error.
    if (response->status == 404) co_return std::nullopt;
    if (response->status != 200) co_return status_error("Download", response->status);
    // The ETag stays none when the server sends no such header; that later makes
    // put_json_replacing write without a precondition.
    co_return RemoteText{core::to_utf8_lossy(response->body), response->header("ETag")};
}

core::Task<Result<void>> put_json(const WebdavClient& client, Segments segments, std::string body) {
    // A named value: GCC 12 destroys a temporary inside a co_await expression twice.
    const std::optional<RemoteText> whatever_is_there = RemoteText{};
    auto put = co_await put_json_replacing(client, std::move(segments), std::move(body), whatever_is_there);
    if (!put) co_return fail(put.error());
    co_return Result<void>{};
}

core::Task<Result<bool>> put_json_replacing(const WebdavClient& client, Segments segments, std::string body,
                                            const std::optional<RemoteText>& read) {
    net::Headers headers{{"Content-Type", "application/json; charset=utf-8"}};
    // No file was read, so the PUT succeeds only while the file is still absent.
    if (!read) headers.emplace_back("If-None-Match", "*");
    else if (read->etag) headers.emplace_back("If-Match", *read->etag);
    auto response = co_await send(client, "PUT", std::move(segments), std::move(body), std::move(headers));
    if (!response) co_return fail(response.error());
    // A 412 means another version exists only when a precondition was sent; otherwise it falls
    // through to the upload error.
    if (response->status == 412 && (!read || read->etag)) co_return false;
    if (response->status < 200 || response->status > 299) co_return status_error("Upload", response->status);
    co_return true;
}

core::Task<Result<void>> delete_item(const WebdavClient& client, Segments segments) {
    // Skipped or empty segments would make the request name a folder above the item.
    for (const auto& segment : segments)
        if (!is_remote_file_name(segment)) co_return fail(fmt::format("Invalid remote file name: \"{}\"", segment));
    net::Headers none;
    auto response = co_await send(client, "DELETE", std::move(segments), std::nullopt, std::move(none));
    if (!response) co_return fail(response.error());
    const int status = response->status;
    // A 404 counts as success: the item is already gone.
    if ((status < 200 || status > 299) && status != 404) co_return status_error("Delete", status);
    co_return Result<void>{};
}

core::Task<Result<void>> test_connection(WebdavConfig config, std::optional<std::string> password,
                                         platform::CredentialStore& store) {
    // The URL is checked before the credential store is read, so a bad URL fails without a keyring
    // lookup.
    if (auto checked = validate_server_url(config.url); !checked) co_return fail(checked.error());
    // An empty password counts as none given, and the stored one is used instead.
    if (!password || password->empty()) {
        auto stored = stored_password(store);
        if (!stored) co_return fail(stored.error());
        if (!*stored) co_return fail(std::string(kMissingPassword));
        password = std::move(**stored);
    }
    // `webdav` refers into `made`, so `made` must live until the last request.
    auto made = client(config, std::move(*password));
    if (!made) co_return fail(made.error());
    const WebdavClient& webdav = *made;

    auto status = co_await propfind(webdav);
    if (!status) co_return fail(status.error());
    // 207 Multi-Status is the usual answer to PROPFIND; 200 is accepted too.
    if (*status == 200 || *status == 207) co_return Result<void>{};
    if (*status == 401) co_return fail("Authentication failed: check the username and app password");
    // Only a 404, a missing folder, leads on to the single creation attempt below.
    if (*status != 404) co_return fail(fmt::format("Server responded with status {}", *status));

    Segments folder;
    // MKCOL's outcome is not checked; the second PROPFIND alone decides whether the folder exists
    // now.
    co_await mkcol(webdav, std::move(folder));
    status = co_await propfind(webdav);
    if (!status) co_return fail(status.error());
    if (*status == 200 || *status == 207) co_return Result<void>{};
    // Any status other than 200 or 207 after the creation attempt ends here, including a second
    // 404 or a 401.
    co_return fail(fmt::format("Remote directory /{} does not exist and could not be created", webdav.remote_folder));
}

}  // namespace quarn::webdav
