// The bot's commands and its managed state, bound by name.
#include <fmt/format.h>

#include "core/json.h"
#include "feishu/feishu.h"
#include "feishu/messaging.h"
#include "feishu/registration.h"
#include "logging/logging.h"
#include "shell/async_commands.h"
#include "store/secrets.h"

namespace quarn::feishu {
namespace {

using shell::Invocation;

// Registers the bot's commands with the shell registry. register_commands_with first provides the
// FeishuHandle state, with a SessionStopper that the running services keep so that open sessions
// are asked to end when it is destroyed. It then adds a FeishuConfig decoder, the launch step and
// the commands themselves. Each synchronous command finds the handle through handle_of and fails
// when that state is missing. The bot_ copies also require the channel argument to be feishu and
// answer the same records as generic JSON, while messaging and registration commands run as tasks
// that await a coroutine and pass back its answer or error.
Result<std::shared_ptr<FeishuHandle>> handle_of(const Invocation& call) {
    auto handle = call.app().state<FeishuHandle>();
    if (!handle) return fail(Invocation::not_available_text(FeishuHandle::kStateName));
    return handle;
}

// The bot_ commands serve one chat platform.
Result<void> check_channel(const Invocation& call) {
    // Any other value, including an empty one, fails, and the error names the value it got.
    const std::string& channel = call.text("channel");
    if (channel != "feishu") return fail(fmt::format("Unknown bot channel: {}", channel));
    return {};
}

// The bot_ commands answer the same records as generic objects, keys in order.
shell::Json generic(const OrderedJson& record) { return shell::Json(Json(record)); }

Result<FeishuConfig> config_get(const Invocation& call) {
    auto handle = TRY(handle_of(call));
    return load_config(call.app().paths(), handle->credentials());
}

// The optional secret argument is passed on to save_config together with the decoded config.
Result<FeishuConfig> config_save(const Invocation& call, FeishuConfig config) {
    auto handle = TRY(handle_of(call));
    return save_config(call.app(), *handle, std::move(config), call.optional_text("secret"));
}

Result<FeishuConfig> config_reset(const Invocation& call) {
    auto handle = TRY(handle_of(call));
    return reset_config(call.app(), *handle);
}

Result<FeishuBotState> state_of(const Invocation& call) {
    auto handle = TRY(handle_of(call));
    return handle->snapshot();
}

Result<FeishuBotState> start(const Invocation& call) {
    auto handle = TRY(handle_of(call));
    return start_bot(call.app(), *handle);
}

// Answers the snapshot read after stop_bot has published disabled, so the answer shows the reason
// stop_bot stored.
Result<FeishuBotState> stop(const Invocation& call, std::optional<std::string> reason) {
    auto handle = TRY(handle_of(call));
    stop_bot(call.app(), *handle, std::move(reason));
    return handle->snapshot();
}

// A session holds the application: it ends before the runtime does.
constexpr std::chrono::seconds kSessionEndLimit{10};
// Its destructor runs when the last owner releases it and blocks for up to kSessionEndLimit (10
// s), waiting for the session count to reach zero. On a timeout it only logs a warning.
struct SessionStopper {
    std::shared_ptr<FeishuHandle> handle;
    ~SessionStopper() {
        if (!handle->stop_sessions(kSessionEndLimit)) logging::warn("feishu", "[feishu] the bot's session did not end in time");
    }
};

// Fails with the same not-available text as the commands when the state is missing; otherwise it
// reports success once start_at_launch returns.
Result<void> start_at_launch_step(const host::AppHandle& app) {
    auto handle = app.state<FeishuHandle>();
    if (!handle) return fail(Invocation::not_available_text(FeishuHandle::kStateName));
    start_at_launch(app, *handle);
    return {};
}

// Binds a command whose body is a messaging coroutine; its JSON answer goes back as it is.
template <typename Body>
void bind_messaging(shell::Registry& registry, std::string_view command, Body body) {
    // The lambda captures body by value and takes the Invocation by value, so both live in the
    // coroutine frame across the await. A body whose result holds void answers JSON null, and any
    // other value is wrapped as shell::Json.
    shell::bind_task(registry, command, [body](Invocation call) -> core::Task<Result<shell::Json>> {
        auto handle = handle_of(call);
        if (!handle) co_return fail(std::move(handle).error());
        // The paths are kept as a pointer to the app's own paths, so the app must outlive the
        // messaging call.
        Messaging with{.handle = std::move(*handle), .paths = &call.app().paths()};
        auto running = body(std::move(with), call);
        auto answer = co_await std::move(running);
        if (!answer) co_return fail(std::move(answer).error());
        if constexpr (std::is_same_v<std::decay_t<decltype(*answer)>, void>)
            co_return shell::Json(nullptr);
        else
            co_return shell::Json(std::move(*answer));
    });
}

}  // namespace

void register_commands_with(shell::Registry& registry, FeishuServices services) {
    // Each call of this factory makes a new handle from a copy of the services captured at
    // registration.
    registry.provide_state<FeishuHandle>([services](const host::AppHandle& app) {
        auto handle = std::make_shared<FeishuHandle>(services);
        // Whoever opens a session (the start at launch, or a command of a one-off call), it ends
        // before the runtime does.
        if (auto running = app.state<shell::RunningServices>())
            running->keep(std::make_shared<SessionStopper>(SessionStopper{handle}));
        // Without RunningServices no stopper is kept, and nothing waits for sessions when the
        // runtime ends.
        return handle;
    });
    // The dispatcher checks a `config` argument with this before the handler reads it.
    registry.provide_record_decoder("FeishuConfig", [](const json::Json& value) -> Result<void> {
        // The decoded value is dropped here: only success or the decode error matters, and the
        // handler decodes the argument again itself.
        TRY(json::decode_value<FeishuConfig>(value));
        return {};
    });

    registry.provide_setup_step(shell::SetupStep::feishu_bot, start_at_launch_step);

    registry.bind("feishu_config_get", [](Invocation& call) -> Result<shell::Json> {
        return config_to_json(TRY(config_get(call)));
    });
    registry.bind("feishu_config_save", [](Invocation& call) -> Result<shell::Json> {
        // A decode failure returns before anything is saved.
        FeishuConfig config = TRY(json::decode_value<FeishuConfig>(call.json("config")));
        return config_to_json(TRY(config_save(call, std::move(config))));
    });
    registry.bind("feishu_config_reset", [](Invocation& call) -> Result<shell::Json> {
        return config_to_json(TRY(config_reset(call)));
    });
    registry.bind("feishu_state", [](Invocation& call) -> Result<shell::Json> {
        return state_to_json(TRY(state_of(call)));
    });
    registry.bind("feishu_bot_start", [](Invocation& call) -> Result<shell::Json> {
        return state_to_json(TRY(start(call)));
    });
    registry.bind("feishu_bot_stop", [](Invocation& call) -> Result<shell::Json> {
        // Always stops with no reason, unlike bot_stop, which can keep one.
        return state_to_json(TRY(stop(call, std::nullopt)));
    });

    registry.bind("bot_config_get", [](Invocation& call) -> Result<shell::Json> {
        TRY(check_channel(call));
        return generic(config_to_json(TRY(config_get(call))));
    });
    registry.bind("bot_config_save", [](Invocation& call) -> Result<shell::Json> {
        TRY(check_channel(call));
        FeishuConfig config = TRY(json::decode_value<FeishuConfig>(call.json("config")));
        return generic(config_to_json(TRY(config_save(call, std::move(config)))));
    });
    registry.bind("bot_reset", [](Invocation& call) -> Result<shell::Json> {
        TRY(check_channel(call));
        return generic(config_to_json(TRY(config_reset(call))));
    });
    registry.bind("bot_state", [](Invocation& call) -> Result<shell::Json> {
        TRY(check_channel(call));
        return generic(state_to_json(TRY(state_of(call))));
    });
    registry.bind("bot_start", [](Invocation& call) -> Result<shell::Json> {
        TRY(check_channel(call));
        return generic(state_to_json(TRY(start(call))));
    });
    registry.bind("bot_stop", [](Invocation& call) -> Result<shell::Json> {
        TRY(check_channel(call));
        // Only a logout is kept as the reason; the front end shows it.
        std::optional<std::string> reason = call.optional_text("reason");
        // For example, the reason "logged_out" is kept, while any other value, or none at all,
        // publishes no reason.
        if (reason != "logged_out") reason.reset();
        return generic(state_to_json(TRY(stop(call, std::move(reason)))));
    });

    bind_messaging(registry, "feishu_send_text", [](Messaging with, const Invocation& call) {
        return send_text(std::move(with), call.text("text"), call.optional_text("chatId"));
    });
    bind_messaging(registry, "feishu_reply_text", [](Messaging with, const Invocation& call) {
        return reply_text(std::move(with), call.text("messageId"), call.text("text"));
    });
    bind_messaging(registry, "feishu_reply_markdown", [](Messaging with, const Invocation& call) {
        return reply_markdown(std::move(with), call.text("messageId"), call.text("markdown"));
    });
    bind_messaging(registry, "feishu_list_chats",
                   [](Messaging with, const Invocation&) { return list_chats(std::move(with)); });
    bind_messaging(registry, "feishu_test_connection",
                   [](Messaging with, const Invocation&) { return test_connection(std::move(with)); });
    bind_messaging(registry, "feishu_send_summary_card", [](Messaging with, const Invocation& call) {
        return send_summary_card(std::move(with), call.text("title"), call.text("summary"), call.optional_text("fileId"));
    });
    bind_messaging(registry, "feishu_update_markdown_card", [](Messaging with, const Invocation& call) {
        return update_markdown_card(std::move(with), call.text("messageId"), call.text("markdown"));
    });
    bind_messaging(registry, "feishu_stream_start", [](Messaging with, const Invocation& call) {
        return stream_start(std::move(with), call.text("replyTo"), call.text("markdown"));
    });
    bind_messaging(registry, "feishu_stream_push", [](Messaging with, const Invocation& call) {
        // The sequence is read as an integer argument and handed on unchanged; stream_finish takes
        // the same three arguments.
        return stream_push(std::move(with), call.text("cardId"), call.text("markdown"), call.integer("sequence"));
    });
    bind_messaging(registry, "feishu_stream_finish", [](Messaging with, const Invocation& call) {
        return stream_finish(std::move(with), call.text("cardId"), call.text("markdown"), call.integer("sequence"));
    });

    shell::bind_task(registry, "feishu_register_begin", [](Invocation call) -> core::Task<Result<shell::Json>> {
        auto handle = handle_of(call);
        if (!handle) co_return fail(std::move(handle).error());
        // The name and desc arguments are both optional, and the answer is the begun registration
        // as JSON.
        auto beginning = registration::begin(std::move(*handle), call.optional_text("name"), call.optional_text("desc"));
        auto begun = co_await std::move(beginning);
        if (!begun) co_return fail(std::move(begun).error());
        co_return shell::Json(registration::to_json(*begun));
    });
    shell::bind_task(registry, "feishu_register_poll", [](Invocation call) -> core::Task<Result<shell::Json>> {
        auto handle = handle_of(call);
        if (!handle) co_return fail(std::move(handle).error());
        // Unlike begin, poll also receives the app as well as the handle.
        auto polling = registration::poll(call.app(), std::move(*handle));
        auto polled = co_await std::move(polling);
        if (!polled) co_return fail(std::move(polled).error());
        co_return shell::Json(registration::to_json(*polled));
    });
    registry.bind("feishu_register_cancel", [](Invocation& call) -> Result<shell::Json> {
        // Answers null whenever the handle is found, whatever the cancel did.
        registration::cancel(*TRY(handle_of(call)));
        return shell::Json(nullptr);
    });
}

void register_commands(shell::Registry& registry) {
    // The services carry only the secrets credential store here; every other field keeps its
    // member default.
    register_commands_with(registry, FeishuServices{.credentials = &secrets::credential_store()});
}

}  // namespace quarn::feishu
