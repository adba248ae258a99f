#pragma once
// The desktop MCP server: local agent clients read the user's data through JSON-RPC on
// 127.0.0.1, path /mcp, with a bearer token. The host answers ping, initialize and tools/list
// itself and forwards each tools/call to the main window as `quarn-mcp-request`; the front end
// runs the tool and answers through `desktop_mcp_complete`.
//
// Settings live in `desktop-mcp.json` in the data folder ({"enabled","port","hasToken"}); the
// token itself lives in the credential store. Beast and Asio stay out of this header.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quarn::host {
class AppHandle;
}
namespace quarn::net {
class HttpServer;
}
namespace quarn::platform {
class CredentialStore;
class Paths;
}  // namespace quarn::platform
namespace quarn::shell {
class Registry;
}

namespace quarn::desktop_mcp {

using Json = nlohmann::json;

inline constexpr std::string_view kRequestEvent = "quarn-mcp-request";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::uint16_t kDefaultPort = 27125;
inline constexpr std::size_t kTokenLength = 64;
inline constexpr std::string_view kSettingsFileName = "desktop-mcp.json";
// The credential-store entry that holds the bearer token.
inline constexpr std::string_view kTokenAccount = "quarn_desktop_mcp_token";

inline constexpr std::string_view kNotMainWindow = "MCP settings belong to the main window";
// The file says the token is in the keyring, which no longer has it (a new keyring, a data folder
// moved to another account): only a new token mends that.
inline constexpr std::string_view kTokenMissing =
    "The MCP token is missing from the keyring; make a new token to use MCP again";

// The settings, members in this order.
struct Config {
    bool enabled = false;
    std::uint16_t port = kDefaultPort;
    std::string token;

    bool operator==(const Config&) const = default;
};
// {"enabled":..,"port":..,"token":..}: what the commands answer.
Json to_json(const Config& config);

// Two random version-4 UUIDs as 32 lower-case hexadecimal digits each: 64 characters.
std::string generate_token();

// A tools/call waiting for the front end's answer (tools.cpp).
struct PendingCall;

struct DesktopMcpInner {
    DesktopMcpInner();
    ~DesktopMcpInner();

    Config settings;
    // Request id to the waiting call; at most kMaxPending entries.
    std::map<std::string, std::shared_ptr<PendingCall>> pending;
    // The listening server; it counts as running only while it still accepts.
    std::unique_ptr<net::HttpServer> server;
    // The settings file was read and found valid, or absent; the memory is authoritative then.
    bool loaded = false;
    // The application is exiting: the server was stopped and nothing starts it again.
    bool closed = false;
};

// The managed state: the state lock guards `inner`; the lifecycle lock serialises a start and
// every reconfiguration and is always taken before the state lock.
class DesktopMcpState {
public:
    static constexpr std::string_view kStateName = "DesktopMcpState";

    // Default settings with a fresh token; the token is read from and written to `credentials`.
    explicit DesktopMcpState(platform::CredentialStore& credentials);
    ~DesktopMcpState();
    DesktopMcpState(const DesktopMcpState&) = delete;
    DesktopMcpState& operator=(const DesktopMcpState&) = delete;

    platform::CredentialStore& credentials() const { return *m_credentials; }

    std::mutex state_lock;
    DesktopMcpInner inner;
    std::mutex lifecycle_lock;

private:
    platform::CredentialStore* m_credentials;
};

// The settings in force: the file is read until it was once found valid (or absent). Fails with
// "MCP settings are unreadable; preserved for recovery", "Invalid MCP settings" or kTokenMissing
// (the file is left as it is), or with the data folder's, the file's or the credential store's
// own text.
Result<Config> load_settings(DesktopMcpState& state, const platform::Paths& paths);
// load_settings for the main window alone; others get kNotMainWindow before anything is read.
Result<Config> settings_for_window(std::string_view window_label, DesktopMcpState& state,
                                   const platform::Paths& paths);
// Stores the token in the credential store, then replaces the file atomically through
// "desktop-mcp.<uuid>.tmp". When the file cannot be written, the entry is set back to
// `previous_token` (removed when that is empty), so the store and the file keep telling the same
// settings.
Result<void> write_settings(const platform::Paths& paths, platform::CredentialStore& credentials, const Config& config,
                            std::string_view previous_token);

// Set-up: starts the server on the blocking pool when the settings enable it (once per process).
// A start that fails clears `enabled` in memory only and logs a warning.
void spawn_server(const host::AppHandle& app);
void start(const std::shared_ptr<DesktopMcpState>& state, const host::AppHandle& app);
// Turns the server on or off, moves it to `port` and makes a new token when `rotate` (which also
// mends settings whose token the keyring lost: kTokenMissing); waits for
// the lifecycle lock and may bind and write files: call it on the blocking pool, never on a
// runtime worker.
Result<Config> apply_settings(const std::shared_ptr<DesktopMcpState>& state, const host::AppHandle& app, bool enabled,
                              std::uint16_t port, bool rotate);
// At exit: stops the server, ends the waiting calls, and keeps anything from starting again.
void stop_server(DesktopMcpState& state);
// The settings' server is listening (a server whose accept loop ended does not count).
bool server_running(DesktopMcpState& state);

// The front end's answer to a waiting tools/call; an unknown or repeated id is no error.
Result<void> complete_request(std::string_view window_label, DesktopMcpState& state, const std::string& request_id,
                              const Json& answer);

// The commands and the start-up step, with the given credential store (the process's own through
// register_commands).
void register_commands_with(shell::Registry& registry, platform::CredentialStore& credentials);

}  // namespace quarn::desktop_mcp
