// Texts, replies, chats, the connection test, summary cards, card updates and streaming cards.
#include "feishu/messaging.h"

#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "feishu/api.h"
#include "feishu/cards.h"

namespace quarn::feishu {
namespace {

// Every command below, except the connection test, starts here. A failure from connect_client is
// passed straight back as that command's error.
core::Task<Result<Connected>> connect(const Messaging& with) {
    auto connecting = connect_client(with.handle, *with.paths);
    co_return co_await std::move(connecting);
}

// The chat a message goes to when the call names none.
Result<std::string> configured_chat(const Messaging& with) {
    // The config is read on each call. An empty target_chat_id fails with kNoTargetChat, so
    // nothing is ever sent to an empty chat id.
    FeishuConfig config = TRY(load_config(*with.paths, with.handle->credentials()));
    if (config.target_chat_id.empty()) return fail(std::string(kNoTargetChat));
    return std::move(config.target_chat_id);
}

// A non-object, a missing key or a non-string value each give an empty string. A bot info answer
// lacking a field therefore still yields a result rather than an error.
std::string text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Shared by reply_text and reply_markdown, which differ only in the message type and content:
// "text" with text_content, or "interactive" with markdown_card.
core::Task<Result<Json>> reply_with(Messaging with, std::string message_id, std::string message_type, Json content) {
    auto connected = co_await connect(with);
    if (!connected) co_return fail(std::move(connected).error());
    auto replying = reply_message(connected->client, connected->token, std::move(message_id), std::move(message_type),
                                  std::move(content));
    co_return co_await std::move(replying);
}

}  // namespace

core::Task<Result<Json>> send_text(Messaging with, std::string text, std::optional<std::string> chat_id) {
    std::string target;
    // A chat id that is absent, empty or blank (e.g. "  ") falls back to the configured chat. That
    // lookup happens before connect is called, so a missing target fails first.
    if (chat_id && !core::is_blank_text(*chat_id)) {
        target = std::move(*chat_id);
    } else {
        auto configured = configured_chat(with);
        if (!configured) co_return fail(std::move(configured).error());
        target = std::move(*configured);
    }
    auto connected = co_await connect(with);
    if (!connected) co_return fail(std::move(connected).error());
    auto sending = send_message(connected->client, connected->token, std::move(target), "text", text_content(text));
    co_return co_await std::move(sending);
}

core::Task<Result<Json>> reply_text(Messaging with, std::string message_id, std::string text) {
    auto replying = reply_with(std::move(with), std::move(message_id), "text", text_content(text));
    co_return co_await std::move(replying);
}

core::Task<Result<Json>> reply_markdown(Messaging with, std::string message_id, std::string markdown) {
    auto replying = reply_with(std::move(with), std::move(message_id), "interactive", markdown_card(markdown));
    co_return co_await std::move(replying);
}

core::Task<Result<Json>> list_chats(Messaging with) {
    auto connected = co_await connect(with);
    if (!connected) co_return fail(std::move(connected).error());
    // Only the first page is requested and no page token is followed, so a bot in more than 100
    // chats sees a truncated list.
    ApiRequest request{.method = "GET",
                       .path = "/open-apis/im/v1/chats?page_size=100",
                       .operation = "chat list",
                       .reading = Reading::plain,
                       .token = std::move(connected->token)};
    auto calling = call_api(connected->client, std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer) co_return fail(std::move(answer).error());
    // An answer with no array at /data/items gives an empty array, not an error.
    const Json::json_pointer items("/data/items");
    if (answer->contains(items) && (*answer)[items].is_array()) co_return (*answer)[items];
    co_return Json::array();
}

core::Task<Result<Json>> test_connection(Messaging with) {
    // This does not go through connect. It builds its own client from the saved app_id and the
    // stored secret and fetches a tenant token directly, so a failing token exchange is returned
    // as this command's error.
    auto config = load_config(*with.paths, with.handle->credentials());
    if (!config) co_return fail(std::move(config).error());
    auto secret = load_app_secret(with.handle->credentials());
    if (!secret) co_return fail(std::move(secret).error());
    FeishuApiClient client =
        make_api_client(*with.handle, with.handle->services().endpoints.open_platform, config->app_id, *secret);
    auto fetching = fetch_tenant_token(client);
    auto token = co_await std::move(fetching);
    if (!token) co_return fail(std::move(token).error());
    auto asking = bot_info(client, std::move(token->token));
    auto bot = co_await std::move(asking);
    if (!bot) co_return fail(std::move(bot).error());
    // A missing app_name or open_id becomes an empty string. "ok" is true whenever this line is
    // reached, since every failure has already returned.
    co_return Json{{"botName", text_member(*bot, "app_name")}, {"ok", true}, {"openId", text_member(*bot, "open_id")}};
}

core::Task<Result<Json>> send_summary_card(Messaging with, std::string title, std::string summary,
                                           std::optional<std::string> file_id) {
    // The target is resolved before the card is built or a connection is made. Summary cards only
    // go to the configured chat, with no per-call override.
    auto target = configured_chat(with);
    if (!target) co_return fail(std::move(target).error());
    Json card = summary_card(title, summary);
    // The file element is appended to the card's "elements" array only for a non-blank file id.
    if (file_id && !core::is_blank_text(*file_id)) card["elements"].push_back(summary_file_element(*file_id));
    auto connected = co_await connect(with);
    if (!connected) co_return fail(std::move(connected).error());
    auto sending = send_message(connected->client, connected->token, std::move(*target), "interactive", std::move(card));
    co_return co_await std::move(sending);
}

core::Task<Result<Json>> update_markdown_card(Messaging with, std::string message_id, std::string markdown) {
    auto connected = co_await connect(with);
    if (!connected) co_return fail(std::move(connected).error());
    // The message id is passed through path_id before it goes into the URL. The replacement card
    // travels as JSON text under "content".
    ApiRequest request{.method = "PATCH",
                       .path = fmt::format("/open-apis/im/v1/messages/{}", path_id(message_id)),
                       .operation = "card update",
                       .token = std::move(connected->token),
                       .body = Json{{"content", json_text(markdown_card(markdown))}}};
    auto calling = call_api(connected->client, std::move(request));
    co_return co_await std::move(calling);
}

core::Task<Result<Json>> stream_start(Messaging with, std::string reply_to, std::string markdown) {
    auto connected = co_await connect(with);
    if (!connected) co_return fail(std::move(connected).error());
    // The token is copied here rather than moved, because the reply below needs it again.
    ApiRequest create{.method = "POST",
                      .path = "/open-apis/cardkit/v1/cards",
                      .operation = "card entity create",
                      .reading = Reading::stream,
                      .token = connected->token,
                      .body = Json{{"data", json_text(streaming_card(markdown))}, {"type", "card_json"}}};
    auto creating = call_api(connected->client, std::move(create));
    auto created = co_await std::move(creating);
    if (!created) co_return fail(std::move(created).error());
    const Json::json_pointer card_pointer("/data/card_id");
    // Without a string card_id the card cannot be referenced or pushed to, so start fails here
    // even though the create call succeeded.
    if (!created->contains(card_pointer) || !(*created)[card_pointer].is_string())
        co_return fail("Feishu card entity response missing card_id");
    std::string card_id = (*created)[card_pointer].get<std::string>();
    // A failed reply leaves the card entity behind with no message showing it.
    auto replying = reply_message(connected->client, connected->token, std::move(reply_to), "interactive",
                                  card_reference(card_id));
    auto replied = co_await std::move(replying);
    if (!replied) co_return fail(std::move(replied).error());
    const Json::json_pointer message_pointer("/data/message_id");
    std::string message_id;
    // A reply answer without a message_id does not fail the start. The result then carries an
    // empty messageId, and the cardId can still be used for pushes.
    if (replied->contains(message_pointer) && (*replied)[message_pointer].is_string())
        message_id = (*replied)[message_pointer].get<std::string>();
    co_return Json{{"cardId", std::move(card_id)}, {"messageId", std::move(message_id)}};
}

core::Task<Result<void>> stream_push(Messaging with, std::string card_id, std::string markdown, std::int64_t sequence) {
    auto connected = co_await connect(with);
    if (!connected) co_return fail(std::move(connected).error());
    // The text is passed through limit_markdown and sent to the kStreamingElement element. The
    // sequence goes out unchecked; nothing here orders successive pushes.
    auto pushing = push_card_content(connected->client, std::move(connected->token), std::move(card_id),
                                     std::string(kStreamingElement), limit_markdown(markdown), sequence);
    co_return co_await std::move(pushing);
}

core::Task<Result<void>> stream_finish(Messaging with, std::string card_id, std::string markdown,
                                       std::int64_t sequence) {
    // The switch-off takes the next number; the largest one has none after it.
    if (sequence == std::numeric_limits<std::int64_t>::max())
        co_return fail(fmt::format("Feishu card stream finish failed: sequence must be below {}", sequence));
    auto connected = co_await connect(with);
    if (!connected) co_return fail(std::move(connected).error());
    // card_id is copied rather than moved, because the settings path below needs it again.
    auto pushing = push_card_content(connected->client, connected->token, card_id, std::string(kStreamingElement),
                                     limit_markdown(markdown), sequence);
    auto pushed = co_await std::move(pushing);
    if (!pushed) co_return fail(std::move(pushed).error());
    // The switch-off is sent only after the final push has succeeded. If that push fails,
    // streaming is left on and this call returns the push error.
    ApiRequest finish{.method = "PATCH",
                      .path = fmt::format("/open-apis/cardkit/v1/cards/{}/settings", path_id(card_id)),
                      .operation = "card stream finish",
                      .reading = Reading::stream,
                      .token = std::move(connected->token),
                      .body = Json{{"sequence", sequence + 1}, {"settings", json_text(streaming_off_settings())}}};
    auto calling = call_api(connected->client, std::move(finish));
    auto finished = co_await std::move(calling);
    if (!finished) co_return fail(std::move(finished).error());
    // The settings answer body is discarded; only whether the call succeeded is reported.
    co_return Result<void>{};
}

}  // namespace quarn::feishu
