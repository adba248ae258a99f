/*
 * Tests bot_event_payload, which turns the raw text of a platform event into the flat payload the
 * bot passes on, or into nothing for events it does not handle. A message event yields the same
 * twelve keys whatever is present. Missing or ill-typed members become empty strings, false or an
 * empty array, and mentionedBot is worked out by comparing the mentions with the bot's open id.
 */
#include <gtest/gtest.h>

#include "feishu/ws.h"
#include "logging/logging.h"

namespace quarn::feishu::ws {
namespace {

// A message event as the platform sends it, with `message` and `sender` merged over the defaults.
std::string message_event(Json message, Json sender = Json::object()) {
    // The defaults form a valid text message in a group, sent by a user, whose text contains the
    // mention key @_user_1.
    Json event = {{"schema", "2.0"},
                  {"header", {{"event_id", "ev_1"}, {"event_type", "im.message.receive_v1"}}},
                  {"event", {{"message", {{"chat_id", "oc_team"},
                                          {"chat_type", "group"},
                                          {"content", R"({"text":" @_user_1 hello "})"},
                                          {"message_id", "om_1"},
                                          {"message_type", "text"}}},
                             {"sender", {{"sender_id", {{"open_id", "ou_user"}}}, {"sender_type", "user"}}}}}};
    // update replaces whole top-level members of message or sender, so a case can set one member
    // to an ill-typed value without touching the others.
    if (message.is_object()) event["event"]["message"].update(message);
    if (sender.is_object()) event["event"]["sender"].update(sender);
    return event.dump();
}

TEST(ReceivedEvents, FlattensAMessageInKeyOrder) {
    // The mention's id.open_id equals the bot id, so mentionedBot is true; the text keeps its
    // mention key and spaces, and the mentions are copied as given.
    auto payload = bot_event_payload(message_event({{"mentions", {{{"id", {{"open_id", "ou_bot"}}}, {"key", "@_user_1"}}}}}),
                                     "ou_bot");
    ASSERT_TRUE(payload);
    // The keys come out in sorted order.
    EXPECT_EQ(payload->dump(),
              R"({"channel":"feishu","chatId":"oc_team","chatType":"group","eventId":"ev_1",)"
              R"("eventType":"im.message.receive_v1","mentionedBot":true,)"
              R"("mentions":[{"id":{"open_id":"ou_bot"},"key":"@_user_1"}],"messageId":"om_1","messageType":"text",)"
              R"("senderId":"ou_user","senderType":"user","text":" @_user_1 hello "})");
}

TEST(ReceivedEvents, ReadsWhatIsThereAndEmptiesTheRest) {
    // With an empty bot id any mention counts, and an id given as text is compared directly;
    // entries that are neither text nor an id object never match but stay in mentions.
    struct Case {
        std::string name;
        std::string payload;
        std::string bot;
        std::function<void(const Json&)> check;
    } cases[] = {
        {"no mentions", message_event({}), "ou_bot",
         [](const Json& e) {
             EXPECT_EQ(e["mentions"], Json::array());
             EXPECT_EQ(e["mentionedBot"], false);
         }},
        {"unknown bot: any mention counts", message_event({{"mentions", {{{"id", "ou_other"}}}}}), "",
         [](const Json& e) { EXPECT_EQ(e["mentionedBot"], true); }},
        {"mention by id text", message_event({{"mentions", {{{"id", "ou_other"}}, {{"id", "ou_bot"}}}}}), "ou_bot",
         [](const Json& e) { EXPECT_EQ(e["mentionedBot"], true); }},
        {"mention of someone else", message_event({{"mentions", {{{"id", {{"open_id", "ou_other"}}}}}}}), "ou_bot",
         [](const Json& e) { EXPECT_EQ(e["mentionedBot"], false); }},
        {"an id that is neither text nor id object", message_event({{"mentions", {{{"id", 5}}, "ou_bot"}}}), "ou_bot",
         [](const Json& e) {
             EXPECT_EQ(e["mentionedBot"], false);
             EXPECT_EQ(e["mentions"].size(), 2u);
         }},
        {"mentions not an array", message_event({{"mentions", "x"}}), "",
         [](const Json& e) {
             EXPECT_EQ(e["mentions"], Json::array());
             EXPECT_EQ(e["mentionedBot"], false);
         }},
        {"content not JSON", message_event({{"content", "{not json"}}), "",
         [](const Json& e) { EXPECT_EQ(e["text"], ""); }},
        {"rich text has no top-level text", message_event({{"content", R"({"title":"t","content":[]})"}, {"message_type", "post"}}),
         "", [](const Json& e) { EXPECT_EQ(e["text"], ""); }},
        {"content not a string", message_event({{"content", {{"text", "x"}}}}), "",
         [](const Json& e) { EXPECT_EQ(e["text"], ""); }},
        {"ill-typed members give empty texts", message_event({{"chat_id", 7}, {"message_id", nullptr}}, {{"sender_type", false}}), "",
         [](const Json& e) {
             EXPECT_EQ(e["chatId"], "");
             EXPECT_EQ(e["messageId"], "");
             EXPECT_EQ(e["senderType"], "");
         }},
        {"no sender", R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":{"chat_id":"c"}}})", "",
         [](const Json& e) {
             EXPECT_EQ(e["senderId"], "");
             EXPECT_EQ(e["senderType"], "");
             EXPECT_EQ(e["eventId"], "");
             EXPECT_EQ(e["chatId"], "c");
         }},
    };
    for (const auto& c : cases) {
        // Every case must still produce a payload, since bad members never drop the event.
        auto payload = bot_event_payload(c.payload, c.bot);
        ASSERT_TRUE(payload) << c.name;
        // Twelve keys, whatever members were missing.
        EXPECT_EQ(payload->size(), 12u) << c.name;
        c.check(*payload);
    }
}

TEST(ReceivedEvents, DropsOtherEventsAndPayloadsThatAreNotJson) {
    logging::LineCapture capture;
    // Of these four drops, only the non-JSON text and the invalid UTF-8 leave captured lines; the
    // events of another type or of no type leave none.
    EXPECT_FALSE(bot_event_payload("<html>", "ou_bot"));
    EXPECT_FALSE(bot_event_payload(R"({"header":{"event_type":"im.chat.member.bot.added_v1"}})", "ou_bot"));
    EXPECT_FALSE(bot_event_payload(R"({"header":{}})", "ou_bot"));
    // Invalid UTF-8 inside a string makes the payload fail to parse, like any other non-JSON text.
    EXPECT_FALSE(bot_event_payload("{\"text\":\"\xff\"}", "ou_bot"));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);  // debug lines do not pass
    EXPECT_NE(lines[0].find("[WARN][quarn_app::feishu::ws] [feishu-ws] event payload is not JSON: expected value at line 1 column 1"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("[feishu-ws] event payload is not JSON: "), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace quarn::feishu::ws
