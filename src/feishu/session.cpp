// The session: one background task at a time keeps the bot connected, with a back-off between
// connections, until it is stopped, refused for good, or replaced by a newer session.
#include <fmt/format.h>

#include "core/text.h"
#include "feishu/connection.h"
#include "feishu/wake.h"
#include "logging/logging.h"

namespace quarn::feishu {
namespace {

constexpr std::string_view kLog = "feishu";
// Upper bound of the back-off in seconds: starting from 1 and doubling after each dropped
// connection, it goes 1, 2, 4, 8, 16, 32 and then stays at 32.
constexpr unsigned kLongestBackOffSecs = 32;

// A session may run only when the configuration is enabled and core::is_blank_text does not call
// the app id blank; the secret is checked separately, after the state has been published.
bool can_run(const FeishuConfig& config) { return config.enabled && !core::is_blank_text(config.app_id); }

// 1 s plus a spread drawn from the wall clock's sub-second part, below the back-off.
core::Duration reconnect_wait(unsigned back_off_secs) {
    // Clocks before the epoch give a spread of 0, so the wait is then exactly 1 s.
    const auto since_epoch = core::clock().wall_now().time_since_epoch();
    const auto nanos = since_epoch.count() < 0 ? 0
                                               : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                                     1'000'000'000;
    // The result lies between 1 and back_off_secs seconds, since the remainder is below
    // back_off_secs; e.g. back_off 4 with 123456789 ns gives 1 + 1 = 2 s. back_off_secs is never
    // zero, because the session starts it at 1 and only doubles it.
    return std::chrono::seconds(1 + static_cast<unsigned>(nanos) % back_off_secs);
}

// The bot's open id, to tell mentions of the bot from others; empty when it cannot be learnt.
core::Task<std::string> learn_bot_open_id(std::shared_ptr<FeishuHandle> handle, FeishuApiClient client) {
    // A failed token or bot-info request is not fatal: the connection still proceeds, only with an
    // empty open id.
    auto fetching = tenant_token(handle, client);
    auto token = co_await std::move(fetching);
    if (!token) co_return std::string();
    auto asking = bot_info(client, std::move(*token));
    auto bot = co_await std::move(asking);
    if (!bot || !bot->is_object()) co_return std::string();
    auto open_id = bot->find("open_id");
    co_return open_id != bot->end() && open_id->is_string() ? open_id->get<std::string>() : std::string();
}

// Holding the handle's shared_ptr keeps it alive for the whole coroutine, across every suspension.
core::Task<void> run_session(host::AppHandle app, std::shared_ptr<FeishuHandle> handle, FeishuHandle::Ticket ticket) {
    // The destructor runs on every exit, including each co_return and the destruction of the
    // frame, so session_ended always pairs with the session_began in restart_bot.
    struct Counted {
        FeishuHandle& handle;
        ~Counted() { handle.session_ended(); }
    } counted{*handle};
    // A session stays current only until a stop is requested or restart_bot hands out a newer
    // generation; a replaced session ends at its next check.
    auto current = [&] { return !ticket.stop.stop_requested() && handle->generation() == ticket.generation; };
    // Each state is tagged with this session's generation, so the handle can tell it from a newer
    // session's states.
    auto publish = [&](BotState state, std::optional<std::string> error = std::nullopt) {
        handle->set_bot_state_for(ticket.generation, app, state, std::move(error));
    };
    Wake stopped(co_await boost::asio::this_coro::executor);
    // std::stop_callback runs at once if the stop was already requested; Wake keeps that signal
    // for the next wait, so the back-off wait still ends early.
    std::stop_callback on_stop(ticket.stop, [&stopped] { stopped.signal(); });
    unsigned back_off = 1;
    // Only the first pass of the loop reports connecting; every later pass reports reconnecting.
    bool attempted = false;
    while (current()) {
        // A configuration that cannot be read counts as the default one.
        const FeishuConfig config = load_config(app.paths(), handle->credentials()).value_or(FeishuConfig{});
        // A disabled or app-id-less configuration ends the session for good, with no retry.
        if (!can_run(config)) {
            publish(BotState::disabled);
            co_return;
        }
        publish(attempted ? BotState::reconnecting : BotState::connecting);
        attempted = true;
        auto secret = load_app_secret(handle->credentials());
        if (!secret) {
            publish(BotState::error, std::move(secret).error());
            co_return;
        }
        // A fresh client is built on each pass, with the secret read on that pass.
        FeishuApiClient client = make_api_client(*handle, handle->services().endpoints.open_platform, config.app_id, *secret);
        auto learning = learn_bot_open_id(handle, client);
        std::string bot_open_id = co_await std::move(learning);
        // The stop or a newer generation may have come while the id was being fetched, so this is
        // checked again before connecting.
        if (!current()) co_return;

        auto connecting = ws::run_connection(app, handle, client, std::move(bot_open_id), ticket);
        const ws::ConnectionOutcome outcome = co_await std::move(connecting);
        // A stop ends the session without publishing anything; a fatal outcome publishes its error
        // and ends it; only reconnect falls through to the back-off.
        switch (outcome.kind) {
            case ws::ConnectionOutcome::Kind::stopped: co_return;
            case ws::ConnectionOutcome::Kind::fatal: publish(BotState::error, outcome.error); co_return;
            case ws::ConnectionOutcome::Kind::reconnect: break;
        }
        publish(BotState::reconnecting);
        // A stop cuts the wait short.
        const core::SteadyTime until = core::clock().steady_now() + reconnect_wait(back_off);
        // The loop rereads the clock and current() after each wake, because a wait can end early
        // on a signal left by an earlier time-out; it stops at the deadline or at a stop.
        for (core::SteadyTime now = core::clock().steady_now(); now < until && current(); now = core::clock().steady_now())
            co_await stopped.wait(until - now);
        // The back-off doubles only after a full reconnect cycle, so the n-th retry waits up to
        // min(2^n, 32) seconds.
        back_off = std::min(back_off * 2, kLongestBackOffSecs);
    }
}

}  // namespace

// Taking the next generation makes any running session stop being current; the connecting state is
// published and the session counted before the task is spawned, so a snapshot taken right after
// sees it.
void restart_bot(const host::AppHandle& app, FeishuHandle& handle) {
    FeishuHandle::Ticket ticket = handle.next_generation();
    handle.set_bot_state_for(ticket.generation, app, BotState::connecting);
    handle.session_began();
    core::spawn_task(app.runtime(), run_session(app, handle.shared_from_this(), std::move(ticket)));
}

// start_bot is stricter than the launch path about credentials: it fails when the app id is empty
// or no secret is recorded, but it does not require the enabled flag. Load errors come back
// through TRY.
Result<FeishuBotState> start_bot(const host::AppHandle& app, FeishuHandle& handle) {
    const FeishuConfig config = TRY(load_config(app.paths(), handle.credentials()));
    if (config.app_id.empty() || !config.has_secret) return fail(std::string(kNotConfigured));
    restart_bot(app, handle);
    // This snapshot is taken right after the session task is spawned.
    return handle.snapshot();
}

// At launch every reason not to start (an unreadable config, a disabled bot, a missing secret) is
// only logged; nothing is returned to a caller.
void start_at_launch(const host::AppHandle& app, FeishuHandle& handle) {
    auto config = load_config(app.paths(), handle.credentials());
    if (!config) {
        logging::error(kLog, "[feishu] failed to load config at startup: {}", config.error());
        return;
    }
    if (!can_run(*config)) {
        logging::info(kLog, "[feishu] bot disabled at startup — not starting");
        return;
    }
    if (auto secret = load_app_secret(handle.credentials()); !secret) {
        logging::warn(kLog, "[feishu] enabled but not starting: {}", secret.error());
        return;
    }
    logging::info(kLog, "[feishu] bot enabled at startup — starting WS session");
    restart_bot(app, handle);
}

}  // namespace quarn::feishu
