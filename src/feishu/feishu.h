#pragma once
// The Feishu chat bot: the user's own Feishu app, whose id and settings live in
// `feishu/config.json` in the data folder and whose secret lives only in the credential store.
// The bot's status is published as `feishu-state`; chat messages that reach the bot go to the
// front end as `bot-event`, and the front end answers through the messaging and card commands,
// which reach the open platform's REST interface with the app's tenant token.
//
// The REST client and the frame codec are private to the module (feishu/api.h, feishu/ws.h);
// Asio stays out of this header.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/result.h"

namespace quarn::host {
class AppHandle;
}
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
namespace quarn::shell {
class Registry;
}

namespace quarn::feishu {

namespace fs = std::filesystem;
// Generic values (request bodies, cards, answers passed on, event payloads) keep their members in
// key order; the bot's records keep their declared order.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view kStateEvent = "feishu-state";
inline constexpr std::string_view kBotEvent = "bot-event";
inline constexpr std::string_view kMissingSecret = "Feishu App Secret is not configured";
inline constexpr std::string_view kNotConfigured = "Feishu App ID / Secret is not configured";
inline constexpr std::string_view kNoTargetChat = "No target chat configured";

// ---- configuration and app secret ----------------------------------------------------------

struct FeishuConfig {
    std::string app_id;
    std::string target_chat_id;
    bool enabled = false;
    bool push_summary = true;
    bool has_secret = false;  // derived from the credential store at every load

    bool operator==(const FeishuConfig&) const = default;
};
// Every key optional, unknown keys skipped, wrong types refused ("struct FeishuConfig").
Result<void> decode(const json::Value& value, FeishuConfig& config);
// appId, targetChatId, enabled, pushSummary, hasSecret, in this order.
OrderedJson config_to_json(const FeishuConfig& config);
// The file's text: the five keys in order, two-space indent, no newline after the closing brace.
std::string config_file_text(const FeishuConfig& config);

// <data folder>/feishu/config.json; the folder is created.
Result<fs::path> config_path(const platform::Paths& paths);
// The stored configuration; the default one when the file is missing or does not read as a
// configuration (the file is then left as it is). `has_secret` comes from the credential store.
Result<FeishuConfig> load_config(const platform::Paths& paths, platform::CredentialStore& credentials);
// Replaces the file atomically, so a crash never leaves half a configuration behind.
Result<void> write_config(const platform::Paths& paths, const FeishuConfig& config);
// The stored secret as stored; kMissingSecret when there is none or it is blank.
Result<std::string> load_app_secret(platform::CredentialStore& credentials);

// ---- status ---------------------------------------------------------------------------------

enum class BotState { disabled, connecting, online, reconnecting, error };
std::string_view state_word(BotState state);

struct FeishuBotState {
    std::string state;
    std::optional<std::string> error;
    std::optional<std::string> reason;  // only ever "logged_out"
    std::string updated_at;
};
// state, error, reason, updatedAt, in this order; absent texts as null.
OrderedJson state_to_json(const FeishuBotState& state);

// ---- the managed state ----------------------------------------------------------------------

// Where the bot's peers live. Tests point them at fakes on the loopback host.
struct Endpoints {
    std::string open_platform;    // the open platform's REST interface
    std::string feishu_accounts;  // app registration
    std::string lark_accounts;    // app registration for a Lark tenant
};
Endpoints default_endpoints();

struct FeishuServices {
    platform::CredentialStore* credentials = nullptr;
    Endpoints endpoints = default_endpoints();
    std::optional<std::string> extra_ca_pem;  // trusted beside the system's CAs (tests)
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{15'000};  // a whole request, its answer read
};

struct CachedTenantToken {
    std::string app_id;  // the app it was issued to: another app never gets it
    std::string token;
    core::SteadyTime expires_at;  // reused only strictly before this
};

// The one app registration waiting for the user's approval; never written to disk.
struct PendingRegistration {
    std::string device_code;
    std::string base_url;  // the accounts service polled: Feishu's, or Lark's after a switch
    std::shared_ptr<net::HttpClient> client;  // the client begin built; every poll uses it
    std::uint64_t interval_secs = 5;
};

// The bot's process-wide state: its status, the generation that tells a session whether it is
// still the current one, the tenant-token cache and the HTTP client every request shares.
class FeishuHandle : public std::enable_shared_from_this<FeishuHandle> {
public:
    static constexpr std::string_view kStateName = "FeishuHandle";

    explicit FeishuHandle(FeishuServices services);
    ~FeishuHandle();
    FeishuHandle(const FeishuHandle&) = delete;
    FeishuHandle& operator=(const FeishuHandle&) = delete;

    const FeishuServices& services() const { return m_services; }
    platform::CredentialStore& credentials() const { return *m_services.credentials; }
    // Made at the first request, then shared, so connections and TLS sessions are reused.
    std::shared_ptr<net::HttpClient> http() const;

    // Sets all four fields of the status and emits `feishu-state` with them.
    void set_bot_state(const host::AppHandle& app, BotState state, std::optional<std::string> error = std::nullopt,
                       std::optional<std::string> reason = std::nullopt);
    // The same, only while `generation` is the current one: a session that was stopped or replaced
    // never publishes over its successor.
    void set_bot_state_for(std::uint64_t generation, const host::AppHandle& app, BotState state,
                           std::optional<std::string> error = std::nullopt);
    FeishuBotState snapshot() const;

    std::uint64_t generation() const { return m_generation.load(); }
    // Raises the generation by one; a session of an earlier one is told through its stop token.
    struct Ticket {
        std::uint64_t generation;
        std::stop_token stop;
    };
    Ticket next_generation();

    // Sessions count themselves, so the application's exit can wait until none holds it.
    void session_began();
    void session_ended();
    // Stops the bot's session and waits, at most `limit`, until no session runs.
    bool stop_sessions(core::Duration limit);

    std::optional<PendingRegistration> registration() const;
    void set_registration(std::optional<PendingRegistration> registration);
    // Changes the pending registration of this device code, when it is still the pending one.
    void update_registration(std::string_view device_code, const std::function<void(PendingRegistration&)>& change);
    // Empties the slot when it holds this device code's registration; whether it did.
    bool take_registration(std::string_view device_code);

    std::optional<std::string> cached_token(std::string_view app_id) const;
    void store_token(CachedTenantToken token);
    void clear_token();

private:
    void publish(const host::AppHandle& app, BotState state, std::optional<std::string> error,
                 std::optional<std::string> reason);

    FeishuServices m_services;
    mutable std::once_flag m_http_made;
    mutable std::shared_ptr<net::HttpClient> m_http;

    std::mutex m_publish_lock;  // one publication at a time, so events arrive in the order set
    mutable std::mutex m_status_lock;
    FeishuBotState m_status;

    std::mutex m_generation_lock;  // pairs each generation with its stop source
    std::atomic<std::uint64_t> m_generation{0};
    std::stop_source m_current;

    std::mutex m_sessions_lock;
    std::condition_variable m_sessions_changed;
    std::size_t m_sessions = 0;

    mutable std::mutex m_registration_lock;  // held only for copies and writes, never across a request
    std::optional<PendingRegistration> m_registration;

    mutable std::mutex m_token_lock;
    std::optional<CachedTenantToken> m_token;
};

// Raises the generation, empties the token cache and publishes "disabled" with the reason.
void stop_bot(const host::AppHandle& app, FeishuHandle& handle, std::optional<std::string> reason = std::nullopt);

// Raises the generation, publishes "connecting" and starts a session for it; a running session
// ends at its next look at the generation.
void restart_bot(const host::AppHandle& app, FeishuHandle& handle);
// Starts the bot when an app id and a secret are stored; kNotConfigured otherwise. The status as
// it is right after the start.
Result<FeishuBotState> start_bot(const host::AppHandle& app, FeishuHandle& handle);
// At launch: starts the bot when it is enabled and has an app id and a secret; reports to the log.
void start_at_launch(const host::AppHandle& app, FeishuHandle& handle);

// Stores a non-blank secret (trimmed), writes the configuration with its app id trimmed, loads it
// again, then restarts the bot when it can run and stops it otherwise. The loaded configuration
// is the answer.
Result<FeishuConfig> save_config(const host::AppHandle& app, FeishuHandle& handle, FeishuConfig config,
                                 std::optional<std::string> secret);
// Stops the bot, deletes the secret and writes the default configuration.
Result<FeishuConfig> reset_config(const host::AppHandle& app, FeishuHandle& handle);

// The commands and the managed state, with these services (the process's own through
// register_commands).
void register_commands_with(shell::Registry& registry, FeishuServices services);

}  // namespace quarn::feishu
