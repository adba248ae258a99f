#pragma once
// The WebDAV requests, as coroutines on the runtime. Every request goes to an item below the
// remote folder, named by path segments, through the operation's own client; credentials are
// answered to the server's challenge (Basic or Digest), never sent ahead of it over plain http.
// Pulls in Asio (core/async.h): include only where coroutines are written.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.h"
#include "net/http_client.h"
#include "webdav/webdav.h"

namespace quarn::webdav {

using Segments = std::vector<std::string>;

// "WebDAV request timed out", "Cannot connect to the WebDAV server: <cause>", or the error's text.
std::string request_error(const net::HttpError& error);

// One request with the client's credentials; every answer is a result, a transport failure the
// text of request_error.
core::Task<Result<net::HttpResponse>> send(const WebdavClient& client, std::string_view method, Segments segments,
                                           std::optional<std::string> body, net::Headers headers);

// MKCOL; every outcome is dropped (a folder that exists answers 405).
core::Task<void> mkcol(const WebdavClient& client, Segments segments);
// The remote folder and its "notes" folder.
core::Task<void> ensure_collection(const WebdavClient& client);
// PROPFIND on the remote folder with Depth 0: the status.
core::Task<Result<int>> propfind(const WebdavClient& client);
// A file as read: its text and the version (ETag) the server gave it, when it gave one.
struct RemoteText {
    std::string text;
    std::optional<std::string> etag;
};
// GET: the body of a 200 (lossy UTF-8) with its ETag, none for a 404.
core::Task<Result<std::optional<RemoteText>>> get_json(const WebdavClient& client, Segments segments);
// PUT of a JSON body; any 2xx succeeds.
core::Task<Result<void>> put_json(const WebdavClient& client, Segments segments, std::string body);
// PUT that replaces only what was read (`read`: none when there was no file): If-Match on its
// ETag, or If-None-Match: * for a file that was absent. False when the server holds another
// version by now (412); a file read without an ETag is replaced unconditionally.
core::Task<Result<bool>> put_json_replacing(const WebdavClient& client, Segments segments, std::string body,
                                            const std::optional<RemoteText>& read);
// DELETE of one file; any 2xx and 404 succeed. Every segment must name a file (never "", "."
// or ".."), so a bad name never addresses a folder.
core::Task<Result<void>> delete_item(const WebdavClient& client, Segments segments);

// Tries a configuration before it is saved: the password given (when not empty) or the stored
// one, then PROPFIND on the remote folder, creating it once when it is missing.
core::Task<Result<void>> test_connection(WebdavConfig config, std::optional<std::string> password,
                                         platform::CredentialStore& store);

}  // namespace quarn::webdav
