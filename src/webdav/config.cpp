// The stored WebDAV settings, the password entry, the server-URL check and the client of one
// operation.
#include <boost/url/parse.hpp>

#include "core/json.h"
#include "core/text.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "store/secrets.h"
#include "store/store.h"
#include "vault/note_text.h"
#include "webdav/webdav.h"

namespace quarn::webdav {
namespace {

// Only the bytes A to Z change, so non-ASCII bytes of a UTF-8 host stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

template <typename View>
std::string text_of(const View& view) {
    return std::string(view.data(), view.size());
}

struct ServerUrl {
    std::string origin;
    std::string path;
    std::string suffix;
};

Result<ServerUrl> parse_server_url(std::string_view text) {
    auto parsed = boost::urls::parse_uri(vault::trim_unicode(text));
    if (!parsed) return fail("Server URL is not a valid URL");
    const std::string scheme = ascii_lower(text_of(parsed->scheme()));
    if (scheme != "http" && scheme != "https") return fail("Server URL must use http or https");
    // A URL needs an authority with a non-empty host, so a form such as "http:/dav" is rejected.
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail("Server URL is missing a host");
    ServerUrl url;
    url.origin = scheme + "://";
    if (parsed->has_userinfo()) url.origin += text_of(parsed->encoded_userinfo()) + "@";
    url.origin += ascii_lower(text_of(parsed->encoded_host()));
    if (parsed->has_port()) url.origin += ":" + text_of(parsed->port());
    url.path = text_of(parsed->encoded_path());
    if (parsed->has_query()) url.suffix += "?" + text_of(parsed->encoded_query());
    if (parsed->has_fragment()) url.suffix += "#" + text_of(parsed->encoded_fragment());
    return url;
}

// Only whether a password exists is reported. An error from the credential store is passed up
// instead of counting as "no password".
Result<bool> password_stored(platform::CredentialStore& store) {
    auto password = TRY(stored_password(store));
    return password.has_value();
}

}  // namespace

// Every key is optional, so a file that lacks a key keeps that member's default. Whatever
// "hasPassword" the file holds is overwritten by load_config.
Result<void> decode(const json::Value& value, WebdavConfig& config) {
    return json::decode_struct(value, "WebdavConfig",
                               {json::optional("enabled", config.enabled), json::optional("url", config.url),
                                json::optional("username", config.username),
                                json::optional("remotePath", config.remote_path),
                                json::optional("autoSync", config.auto_sync),
                                json::optional("allowSelfSigned", config.allow_self_signed),
                                json::optional("lastSyncAt", config.last_sync_at),
                                json::optional("hasPassword", config.has_password)});
}

namespace {
// The keys are written in a fixed order. "lastSyncAt" is written as null when unset, so the key is
// always present.
nlohmann::ordered_json ordered_config(const WebdavConfig& config) {
    nlohmann::ordered_json json;
    json["enabled"] = config.enabled;
    json["url"] = config.url;
    json["username"] = config.username;
    json["remotePath"] = config.remote_path;
    json["autoSync"] = config.auto_sync;
    json["allowSelfSigned"] = config.allow_self_signed;
    json["lastSyncAt"] = config.last_sync_at ? nlohmann::ordered_json(*config.last_sync_at) : nullptr;
    json["hasPassword"] = config.has_password;
    return json;
}
}  // namespace

nlohmann::ordered_json config_to_json(const WebdavConfig& config) { return ordered_config(config); }

// The file is indented by two spaces. Invalid UTF-8 is replaced instead of throwing while the file
// is written.
std::string config_file_text(const WebdavConfig& config) {
    return ordered_config(config).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The "local-webdav" folder is created on every call, so a plain read also creates it.
Result<fs::path> config_path(const platform::Paths& paths) {
    fs::path data = TRY(local_store::ensure_app_data_dir(paths));
    fs::path folder = data / "local-webdav";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(error.message());
    return folder / "config.json";
}

// A missing file leaves the defaults in place.
Result<WebdavConfig> load_config(const platform::Paths& paths, platform::CredentialStore& store) {
    fs::path file = TRY(config_path(paths));
    auto text = TRY(local_store::read_utf8_file(file));
    WebdavConfig config;
    // A file that does not read as settings counts as none; it stays as it is until a save.
    if (text) config = json::decode_text<WebdavConfig>(*text).value_or(WebdavConfig{});
    config.has_password = TRY(password_stored(store));
    return config;
}

Result<void> write_config(const platform::Paths& paths, const WebdavConfig& config) {
    fs::path file = TRY(config_path(paths));
    // Through a sibling and a rename: a crash mid-write must not leave half a settings file.
    return local_store::write_atomic_via(file, config_file_text(config), "json.tmp");
}

// The URL is checked only when sync is enabled, so a disabled configuration can be saved with an
// empty or unparsable URL. The file stores the trimmed URL as typed, not the normalised form that
// validate_server_url returns.
Result<WebdavConfig> save_config(const platform::Paths& paths, platform::CredentialStore& store, WebdavConfig config) {
    config.url = std::string(vault::trim_unicode(config.url));
    config.username = std::string(vault::trim_unicode(config.username));
    config.remote_path = normalize_remote_path(config.remote_path);
    if (config.enabled) {
        if (config.url.empty()) return fail("Server URL is required");
        TRY(validate_server_url(config.url));
    }
    // The file gets whatever "hasPassword" the caller sent. Only the copy returned here is
    // corrected from the credential store.
    TRY(write_config(paths, config));
    config.has_password = TRY(password_stored(store));
    return config;
}

Result<void> set_password(platform::CredentialStore& store, std::string_view password) {
    if (password.empty()) return secrets::delete_secret(store, secrets::kWebdavPasswordAccount);
    return secrets::set_secret(store, secrets::kWebdavPasswordAccount, password);
}

Result<std::optional<std::string>> stored_password(platform::CredentialStore& store) {
    return secrets::get_secret(store, secrets::kWebdavPasswordAccount);
}

Result<std::string> validate_server_url(std::string_view text) {
    ServerUrl url = TRY(parse_server_url(text));
    return url.origin + url.path + url.suffix;
}

// Only the outer slashes and whitespace go, so " /backup/sync/ " becomes "backup/sync". A path
// that ends up empty, such as "/", falls back to kDefaultRemoteFolder.
std::string normalize_remote_path(std::string_view text) {
    std::string_view path = vault::trim_unicode(text);
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return path.empty() ? std::string(kDefaultRemoteFolder) : std::string(path);
}

// The base path always ends in "/": "/dav" becomes "/dav/" and an empty path becomes "/". That way
// remote_url can append segments without checking.
Result<WebdavClient> client(const WebdavConfig& config, std::string password) {
    ServerUrl url = TRY(parse_server_url(config.url));
    WebdavClient made;
    made.origin = std::move(url.origin);
    made.base_path = url.path.ends_with('/') ? std::move(url.path) : url.path + "/";
    made.suffix = std::move(url.suffix);
    made.remote_folder = normalize_remote_path(config.remote_path);
    made.username = std::string(vault::trim_unicode(config.username));
    made.password = std::move(password);
    // Relaxed trust is this client's alone, so it reaches no server but the configured one.
    net::HttpClientOptions options;
    options.accept_any_certificate = config.allow_self_signed;
    made.http = std::make_shared<net::HttpClient>(std::move(options));
    return made;
}

std::string remote_url(const WebdavClient& client, const std::vector<std::string>& segments) {
    std::string path = client.base_path;
    bool first = true;
    auto append = [&](std::string_view segment) {
        // "." and ".." segments are dropped before encoding, so {"notes", ".."} addresses
        // "backup/notes" instead of climbing out of the remote folder.
        if (segment == "." || segment == "..") return;
        if (!first) path += '/';
        path += core::percent_encode_segment(segment);
        first = false;
    };
    append(client.remote_folder);
    for (const auto& segment : segments) append(segment);
    return client.origin + path + client.suffix;
}

}  // namespace quarn::webdav
