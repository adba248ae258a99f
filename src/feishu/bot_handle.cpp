// FeishuHandle: the bot's status and its event, the generation, the tenant-token cache and the
// shared HTTP client; and stopping the bot.
#include "host/host.h"
#include "net/http_client.h"
#include "feishu/feishu.h"
#include "store/store.h"

namespace quarn::feishu {

// Holds the bot's shared state, each part behind its own lock: the published status, the pending
// registration, the cached tenant token, the open-session count and the generation with its stop
// source. Generations fence off stale work: next_generation signals a stop on the previous
// stop_source and raises the counter. set_bot_state_for then publishes only while its generation
// is still current, under the same publish lock that stop-time publishes take. stop_sessions
// raises the generation and waits, up to a limit, for session_began and session_ended to balance
// to zero. stop_bot raises it, drops the cached token and publishes disabled.
std::string_view state_word(BotState state) {
    switch (state) {
        case BotState::disabled: return "disabled";
        case BotState::connecting: return "connecting";
        case BotState::online: return "online";
        case BotState::reconnecting: return "reconnecting";
        case BotState::error: return "error";
    }
    // Reached only for a value outside the enum's named members, and such a value reads as
    // disabled.
    return "disabled";
}

// An absent error or reason becomes JSON null, so all four keys are always present, in insertion
// order.
OrderedJson state_to_json(const FeishuBotState& state) {
    OrderedJson json;
    json["state"] = state.state;
    json["error"] = state.error ? OrderedJson(*state.error) : OrderedJson(nullptr);
    json["reason"] = state.reason ? OrderedJson(*state.reason) : OrderedJson(nullptr);
    json["updatedAt"] = state.updated_at;
    return json;
}

Endpoints default_endpoints() {
    return {.open_platform = "https://open.feishu.cn",
            .feishu_accounts = "https://accounts.feishu.cn",
            .lark_accounts = "https://accounts.larksuite.com"};
}

FeishuHandle::FeishuHandle(FeishuServices services)
    : m_services(std::move(services)),
      m_status{.state = std::string(state_word(BotState::disabled)), .updated_at = local_store::now_timestamp()} {}

FeishuHandle::~FeishuHandle() = default;

// call_once builds the client on the first call, even when several callers race, and every later
// call returns that same shared client.
std::shared_ptr<net::HttpClient> FeishuHandle::http() const {
    std::call_once(m_http_made, [this] {
        net::HttpClientOptions options;
        options.extra_ca_pem = m_services.extra_ca_pem;
        m_http = std::make_shared<net::HttpClient>(std::move(options));
    });
    return m_http;
}

void FeishuHandle::set_bot_state(const host::AppHandle& app, BotState state, std::optional<std::string> error,
                                 std::optional<std::string> reason) {
    std::lock_guard publishing(m_publish_lock);
    publish(app, state, std::move(error), std::move(reason));
}

// Returns without publishing once the generation has moved on, so a session from before a stop or
// restart cannot overwrite the newer state.
void FeishuHandle::set_bot_state_for(std::uint64_t generation, const host::AppHandle& app, BotState state,
                                     std::optional<std::string> error) {
    std::lock_guard publishing(m_publish_lock);
    // A stop raises the generation before it publishes under this same lock.
    if (m_generation.load() == generation) publish(app, state, std::move(error), std::nullopt);
}

// Callers hold m_publish_lock, which keeps publishes in order; because every publish path shown
// takes that lock, the snapshot sent in the event is the status this call just stored.
void FeishuHandle::publish(const host::AppHandle& app, BotState state, std::optional<std::string> error,
                           std::optional<std::string> reason) {
    {
        std::lock_guard lock(m_status_lock);
        m_status = {.state = std::string(state_word(state)),
                    .error = std::move(error),
                    .reason = std::move(reason),
                    .updated_at = local_store::now_timestamp()};
    }
    // Emitted outside the status lock, so a slow window never holds up a status read.
    app.emit(kStateEvent, state_to_json(snapshot()));
}

FeishuBotState FeishuHandle::snapshot() const {
    std::lock_guard lock(m_status_lock);
    return m_status;
}

// Returns the new generation (the old value plus one) and a token of the new stop source. For
// example, moving from generation 3 gives a ticket carrying 4, and the token handed out for 3 now
// reports a stop request.
FeishuHandle::Ticket FeishuHandle::next_generation() {
    std::lock_guard lock(m_generation_lock);
    m_current.request_stop();
    m_current = std::stop_source();
    return {m_generation.fetch_add(1) + 1, m_current.get_token()};
}

void FeishuHandle::session_began() {
    std::lock_guard lock(m_sessions_lock);
    ++m_sessions;
}

void FeishuHandle::session_ended() {
    std::lock_guard lock(m_sessions_lock);
    --m_sessions;
    m_sessions_changed.notify_all();
}

// Returns false when sessions are still open after the limit; the generation is raised either way.
bool FeishuHandle::stop_sessions(core::Duration limit) {
    next_generation();
    std::unique_lock lock(m_sessions_lock);
    return core::wait_for(m_sessions_changed, lock, limit, [this] { return m_sessions == 0; });
}

std::optional<PendingRegistration> FeishuHandle::registration() const {
    std::lock_guard lock(m_registration_lock);
    return m_registration;
}

void FeishuHandle::set_registration(std::optional<PendingRegistration> registration) {
    std::lock_guard lock(m_registration_lock);
    m_registration = std::move(registration);
}

void FeishuHandle::update_registration(std::string_view device_code,
                                       const std::function<void(PendingRegistration&)>& change) {
    std::lock_guard lock(m_registration_lock);
    // A change applies only to the registration with the same device code, so a stale poll cannot
    // alter a newer registration.
    if (m_registration && m_registration->device_code == device_code) change(*m_registration);
}

bool FeishuHandle::take_registration(std::string_view device_code) {
    std::lock_guard lock(m_registration_lock);
    if (!m_registration || m_registration->device_code != device_code) return false;
    m_registration.reset();
    return true;
}

std::optional<std::string> FeishuHandle::cached_token(std::string_view app_id) const {
    std::lock_guard lock(m_token_lock);
    // A token counts as missing for a different app id, and also from its expiry instant on.
    if (!m_token || m_token->app_id != app_id || core::clock().steady_now() >= m_token->expires_at) return std::nullopt;
    return m_token->token;
}

void FeishuHandle::store_token(CachedTenantToken token) {
    std::lock_guard lock(m_token_lock);
    m_token = std::move(token);
}

void FeishuHandle::clear_token() {
    std::lock_guard lock(m_token_lock);
    m_token.reset();
}

void stop_bot(const host::AppHandle& app, FeishuHandle& handle, std::optional<std::string> reason) {
    handle.next_generation();
    // The next session fetches a fresh token.
    handle.clear_token();
    handle.set_bot_state(app, BotState::disabled, std::nullopt, std::move(reason));
}

}  // namespace quarn::feishu
