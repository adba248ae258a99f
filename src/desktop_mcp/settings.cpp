// The MCP server's settings: the record, its file, the token and the managed state that holds them.

#include <optional>

#include <fmt/format.h>

#include "core/json.h"
#include "core/random.h"
#include "desktop_mcp/desktop_mcp.h"
#include "net/http_server.h"
#include "platform/paths.h"
#include "store/secrets.h"
#include "store/store.h"

namespace quarn::desktop_mcp {
namespace {

namespace fs = std::filesystem;

// Failure text for a file that does not decode into SettingsFile, or that holds neither a token
// nor a hasToken flag.
constexpr std::string_view kUnreadable = "MCP settings are unreadable; preserved for recovery";
constexpr std::string_view kInvalid = "Invalid MCP settings";

// The file as read: the token itself only in files written by hand or by older builds.
struct SettingsFile {
    bool enabled = false;
    std::uint16_t port = 0;
    // When present, this token is used as is and the credential store is not consulted.
    std::optional<std::string> token;
    // True means the token lives in the credential store under kTokenAccount. When it is false and
    // no token is written, neither branch below fills the token.
    std::optional<bool> has_token;
};

// enabled and port are required keys, so a file missing either fails to decode; token and hasToken
// may be absent.
Result<void> decode(const json::Value& value, SettingsFile& file) {
    return json::decode_struct(value, "Config",
                               {json::required("enabled", file.enabled), json::required("port", file.port),
                                json::optional("token", file.token), json::optional("hasToken", file.has_token)});
}

// The settings that the file and the credential store tell together; none without a file.
Result<std::optional<Config>> read_settings_file(const fs::path& path, platform::CredentialStore& credentials) {
    // A missing file gives no settings, and the caller keeps the defaults it already holds.
    std::optional<std::string> text = TRY(local_store::read_file_if_exists(path));
    if (!text) return std::nullopt;
    auto file = json::decode_text<SettingsFile>(*text);
    // A text that is not JSON of this shape and a file naming no token source fail alike.
    if (!file || (!file->token && !file->has_token)) return fail(std::string(kUnreadable));
    Config config{.enabled = file->enabled, .port = file->port};
    if (file->token) {
        config.token = std::move(*file->token);
    } else if (*file->has_token) {
        std::optional<std::string> stored = TRY(secrets::get_secret(credentials, kTokenAccount));
        // The file promises a stored token that the store does not have. apply_settings recovers
        // from exactly this error when asked to rotate.
        if (!stored) return fail(std::string(kTokenMissing));
        config.token = std::move(*stored);
    }
    // Port 0 or a token of any length but kTokenLength rejects the whole file, including a token
    // taken from the store.
    if (config.port == 0 || config.token.size() != kTokenLength) return fail(std::string(kInvalid));
    return config;
}

// ensure_app_data_dir may create the folder, so even reading can leave a folder behind.
Result<fs::path> settings_path(const platform::Paths& paths) {
    fs::path folder = TRY(local_store::ensure_app_data_dir(paths));
    return folder / kSettingsFileName;
}

}  // namespace

// Unlike write_settings, this puts the token itself in the JSON.
Json to_json(const Config& config) {
    Json value = Json::object();
    value["enabled"] = config.enabled;
    value["port"] = config.port;
    value["token"] = config.token;
    return value;
}

// Joins two UUID v4 texts with their hyphens dropped. From the usual 36-character form, 4 hyphens
// go each time, which gives 2 × 32 = 64 characters.
std::string generate_token() {
    std::string token;
    for (int i = 0; i < 2; ++i)
        for (char c : core::new_uuid_v4())
            if (c != '-') token += c;
    return token;
}

DesktopMcpInner::DesktopMcpInner() = default;
DesktopMcpInner::~DesktopMcpInner() = default;

DesktopMcpState::DesktopMcpState(platform::CredentialStore& credentials) : m_credentials(&credentials) {
    // loaded stays false, so the first load_settings still reads the file over these defaults.
    inner.settings = Config{.enabled = false, .port = kDefaultPort, .token = generate_token()};
}

DesktopMcpState::~DesktopMcpState() = default;

// Reads the file once and serves the in-memory copy after that. If a read fails, loaded stays
// false and the next call tries again. A missing file marks the defaults as loaded.
Result<Config> load_settings(DesktopMcpState& state, const platform::Paths& paths) {
    std::lock_guard lock(state.state_lock);
    if (state.inner.loaded) return state.inner.settings;
    fs::path path = TRY(settings_path(paths));
    std::optional<Config> config = TRY(read_settings_file(path, state.credentials()));
    if (config) state.inner.settings = std::move(*config);
    state.inner.loaded = true;
    return state.inner.settings;
}

Result<Config> settings_for_window(std::string_view window_label, DesktopMcpState& state,
                                   const platform::Paths& paths) {
    // Only the main window may read the settings.
    if (window_label != kMainWindow) return fail(std::string(kNotMainWindow));
    return load_settings(state, paths);
}

Result<void> write_settings(const platform::Paths& paths, platform::CredentialStore& credentials, const Config& config,
                            std::string_view previous_token) {
    fs::path path = TRY(settings_path(paths));
    // The secret is stored before the file is written, so a file that says hasToken never points
    // at an older secret.
    TRY(secrets::set_secret(credentials, kTokenAccount, config.token));
    // Written in this order; the file is read with the keys in any order.
    std::string text = fmt::format(R"({{"enabled":{},"port":{},"hasToken":true}})", config.enabled, config.port);
    // A random temporary name keeps two writes from sharing one temporary file.
    auto written = local_store::write_atomic_via(path, text, core::new_uuid_v4() + ".tmp");
    // When the file write fails and the token changed, the store is put back: an empty previous
    // token deletes the secret, and any other is written again. Errors from this are ignored, and
    // the file write's own result is returned.
    if (!written && previous_token != config.token) {
        if (previous_token.empty()) (void)secrets::delete_secret(credentials, kTokenAccount);
        else (void)secrets::set_secret(credentials, kTokenAccount, previous_token);
    }
    return written;
}

}  // namespace quarn::desktop_mcp
