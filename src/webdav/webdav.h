#pragma once
// WebDAV sync with the user's own server: the stored settings (the password lives only in the
// credential store), the per-operation client, the request URLs of remote items, and the pure
// parts of a synchronisation (record merge, hashes, manifest, settings decision, notes index). The
// requests and operations themselves are coroutines in webdav/requests.h and webdav/sync.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <span>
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
// All eight keys, in the order of the settings file (the commands answer it so).
nlohmann::ordered_json config_to_json(const WebdavConfig& config);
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
    std::chrono::milliseconds connect_timeout{15'000};
    std::chrono::milliseconds total_timeout{30'000};  // per request, connection included
};

Result<WebdavClient> client(const WebdavConfig& config, std::string password);
// The URL of the remote folder's item named by `segments` (none: the folder itself). Each
// segment is one path segment, percent-encoded; "." and ".." are skipped.
std::string remote_url(const WebdavClient& client, const std::vector<std::string>& segments);

// ---- Record merge ------------------------------------------------------------------------------

// Compact JSON with object members by key (byte order), minimal escaping, UTF-8 unescaped: the
// text that record and settings hashes are taken over, alike on every device.
std::string canonical_json(const Json& value);
// SHA-256 (64 lower-case hex digits) of the record's canonical text without its local-only keys.
std::string record_hash(const Json& record, std::span<const std::string> local_only_keys);

using RecordHashes = std::map<std::string, std::string>;  // record id -> record hash

struct MergeOutcome {
    std::vector<Json> local;   // what the local collection is to hold
    std::vector<Json> remote;  // what the server's file is to hold (without local-only keys)
    RecordHashes hashes;       // to remember for the next synchronisation
    std::uint64_t kept_local = 0;
    std::uint64_t kept_remote = 0;
    std::uint64_t deletions = 0;
    std::uint64_t conflicts = 0;
    bool local_changed = false;
    bool remote_changed = false;
};

// Three-way merge of one store against the hashes of the last synchronisation. Records with a text
// `id` take part; any other record stays on its own side as it is (it is never dropped).
MergeOutcome merge_records(const std::vector<Json>& local, const std::vector<Json>& remote, const RecordHashes& last,
                           std::span<const std::string> local_only_keys);

// ---- Synchronisation state on the server --------------------------------------------------------

// manifest.json: what both sides held after the last synchronisation.
struct SyncManifest {
    std::uint32_t schema_version = 0;
    std::map<std::string, RecordHashes> stores;
    std::optional<std::string> settings_hash;
    std::optional<std::string> settings_exported_at;
    std::optional<std::string> updated_at;
};
Result<void> decode(const json::Value& value, SyncManifest& manifest);
// Compact, keys in the order schemaVersion, stores, settingsHash, settingsExportedAt, updatedAt.
std::string manifest_text(const SyncManifest& manifest);

// The bundle without its top-level `exportedAt`; the SHA-256 of its canonical text.
Json strip_exported_at(const Json& bundle);
std::string settings_hash(const Json& bundle);

enum class SettingsAction { none, take_remote, upload_local };
struct SettingsDecision {
    SettingsAction action = SettingsAction::none;
    bool conflict = false;
};
// From the local, remote and last settings hashes (none: no settings on that side / in the manifest).
SettingsDecision decide_settings(const std::optional<std::string>& local, const std::optional<std::string>& remote,
                                 const std::optional<std::string>& last);

// ---- Notes push ---------------------------------------------------------------------------------

using NotesIndex = std::map<std::string, Json>;  // note fileId -> its entry, keys in byte order

// The downloaded index.json: its members when it is a JSON object, otherwise (none, not JSON, any
// other value) an empty index.
NotesIndex read_notes_index(const std::optional<std::string>& body);
// Compact, keys in byte order at every level.
std::string notes_index_text(const NotesIndex& index);
// Whether a name from the server may stand for one file in the notes folder: never empty, "." or
// "..", nor holding a slash, a backslash or a control character.
bool is_remote_file_name(std::string_view name);
// The note's file name: its title's stem plus ".md", or, when another note of the previous index
// (or of this push) holds that name, the first of these that none holds: "-" and the first six
// ASCII letters and digits of its id, "-" and all of them, then with "-2", "-3"... after them.
std::string note_file_name(std::string_view file_id, std::string_view title, const NotesIndex& previous,
                           const std::map<std::string, std::string>& named_in_this_push);

}  // namespace quarn::webdav
