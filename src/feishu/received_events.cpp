// A received chat message, flattened into the `bot-event` payload the front end answers.
#include <algorithm>

#include "core/json.h"
#include "feishu/ws.h"
#include "host/host.h"
#include "logging/logging.h"

namespace quarn::feishu::ws {
namespace {

constexpr std::string_view kLog = "feishu::ws";
constexpr std::string_view kMessageReceived = "im.message.receive_v1";

// A missing pointer gives a reference to a function-static null. The result can then be returned
// by reference and fed into further lookups, as at(id, "/open_id") does below.
const Json& at(const Json& value, const char* pointer) {
    static const Json null;
    const Json::json_pointer path(pointer);
    return value.contains(path) ? value[path] : null;
}

// Absent or non-string values become empty strings, so every string field of the payload is always
// present.
std::string text_at(const Json& value, const char* pointer) {
    const Json& found = at(value, pointer);
    return found.is_string() ? found.get<std::string>() : std::string();
}

// The top-level "text" of a message's content, which is itself JSON text.
std::string message_text(const Json& message) {
    const Json& content = at(message, "/content");
    if (!content.is_string()) return {};
    // Content that does not parse, or has no string "text" at its top level, gives an empty text
    // rather than dropping the event.
    auto parsed = json::parse(content.get<std::string>());
    return parsed ? text_at(*parsed, "/text") : std::string();
}

// A mention names the bot by its open_id, as a text or as the platform's id object.
bool names_bot(const Json& mention, std::string_view bot_open_id) {
    if (!mention.is_object()) return false;
    const Json& id = at(mention, "/id");
    // The string form is compared directly. Otherwise the id must be an object whose open_id is a
    // string equal to the bot's; any other shape never matches.
    if (id.is_string()) return id.get<std::string>() == bot_open_id;
    const Json& open_id = at(id, "/open_id");
    return open_id.is_string() && open_id.get<std::string>() == bot_open_id;
}

}  // namespace

// Unparsable payloads, logged as warnings, and every event type other than a received message,
// logged at debug, give nullopt. So only chat messages become bot events.
std::optional<Json> bot_event_payload(std::string_view payload, std::string_view bot_open_id) {
    auto parsed = json::parse(payload);
    if (!parsed) {
        logging::warn(kLog, "[feishu-ws] event payload is not JSON: {}", parsed.error());
        return std::nullopt;
    }
    const std::string type = text_at(*parsed, "/header/event_type");
    if (type != kMessageReceived) {
        logging::debug(kLog, "[feishu-ws] ignoring event type {}", type);
        return std::nullopt;
    }
    const Json& message = at(*parsed, "/event/message");
    const Json& sender = at(*parsed, "/event/sender");
    const Json& listed = at(message, "/mentions");
    // A mentions value that is missing or not an array is sent as an empty array.
    Json mentions = listed.is_array() ? listed : Json::array();
    // Without the bot's own id, any mention may be the bot.
    bool mentioned = !mentions.empty();
    if (!bot_open_id.empty())
        mentioned = std::ranges::any_of(mentions, [&](const Json& mention) { return names_bot(mention, bot_open_id); });
    return Json{{"channel", "feishu"},
                {"chatId", text_at(message, "/chat_id")},
                {"chatType", text_at(message, "/chat_type")},
                {"eventId", text_at(*parsed, "/header/event_id")},
                {"eventType", type},
                {"mentionedBot", mentioned},
                {"mentions", std::move(mentions)},
                {"messageId", text_at(message, "/message_id")},
                {"messageType", text_at(message, "/message_type")},
                {"senderId", text_at(sender, "/sender_id/open_id")},
                {"senderType", text_at(sender, "/sender_type")},
                {"text", message_text(message)}};
}

void handle_event(const host::AppHandle& app, std::string_view payload, std::string_view bot_open_id) {
    // Events that yield no payload are dropped here without emitting anything.
    if (auto event = bot_event_payload(payload, bot_open_id)) app.emit(kBotEvent, *event);
}

}  // namespace quarn::feishu::ws
