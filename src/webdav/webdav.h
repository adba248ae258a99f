#pragma once
// WebDAV sync with the user's own server: the stored settings (the password lives only in the
// credential store), the per-operation client, and the request URLs of remote items. The requests
// themselves are coroutines in webdav/requests.h.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quarn::json {
class Value;
}
namespace quarn::net {
class HttpClient;
}
namespace quarn::platform {
class CredentialStore;
class Paths;
}  // namespace quarn::platform

namespace quarn::webdav {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr std::string_view kMissingPassword = "WebDAV password is not configured";
inline constexpr std::string_view kDefaultRemoteFolder = "Quarn";

struct WebdavConfig {
    bool enabled = false;
    std::string url;
    std::string username;
    std::string remote_path{kDefaultRemoteFolder};
    bool auto_sync = false;
    bool allow_self_signed = false;
    std::optional<std::string> last_sync_at;
    bool has_password = false;  // from the credential store, never from the file or the caller
};

// Every key optional, unknown keys skipped, wrong types refused ("struct WebdavConfig").
Result<void> decode(const json::Value& value, WebdavConfig& config);
// All eight keys, in the order of the settings file.
Json config_to_json(const WebdavConfig& config);
// The settings file's text: the eight keys in order, two-space indent, no final newline.
std::string config_file_text(const WebdavConfig& config);

Result<fs::path> config_path(const platform::Paths& paths);
// The stored settings (the default when the file is missing or unreadable as settings), with
// `has_password` taken from the credential store.
Result<WebdavConfig> load_config(const platform::Paths& paths, platform::CredentialStore& store);
// Writes the settings as they are, `has_password` included.
Result<void> write_config(const platform::Paths& paths, const WebdavConfig& config);
// Trims and normalises, checks the URL when enabled, writes, then reads `has_password` back.
Result<WebdavConfig> save_config(const platform::Paths& paths, platform::CredentialStore& store, WebdavConfig config);
// A non-empty password replaces the stored one; an empty one removes it.
Result<void> set_password(platform::CredentialStore& store, std::string_view password);
// The stored password; none when there is no entry.
Result<std::optional<std::string>> stored_password(platform::CredentialStore& store);

// The server URL, trimmed, as an absolute http or https URL with a host, scheme and host in lower
// case: the normalised URL text.
Result<std::string> validate_server_url(std::string_view text);
// Trimmed, without slashes at either end; "Quarn" when nothing is left.
std::string normalize_remote_path(std::string_view text);

// What one WebDAV operation works with; built fresh for each and dropped when it ends.
struct WebdavClient {
    std::string origin;     // scheme and authority, scheme and host in lower case
    std::string base_path;  // the server URL's path, percent-encoded, ending in "/"
    std::string suffix;     // the server URL's query and fragment, kept behind every path
    std::string remote_folder;
    std::string username;
    std::string password;
    std::shared_ptr<net::HttpClient> http;
};

Result<WebdavClient> client(const WebdavConfig& config, std::string password);
// The URL of the remote folder's item named by `segments` (none: the folder itself). Each
// segment is one path segment, percent-encoded; "." and ".." are skipped.
std::string remote_url(const WebdavClient& client, const std::vector<std::string>& segments);

}  // namespace quarn::webdav
