/*
 * Drives the bot's messaging commands against the fake open platform and checks both the command
 * answers and the exact requests sent: text sends and replies, markdown cards, the chat list,
 * connection tests, summary cards, card updates and streaming cards. Each test calls configure()
 * first and then reads the recorded requests, so expectations depend on request order and on the
 * fake's default answers. Which texts get trimmed differs per command and is pinned down by the
 * exact request bodies.
 */
#include <gtest/gtest.h>

#include "bot_app.h"

namespace quarn::feishu::testing {
namespace {

// Request keys are "METHOD path" without the query string, so this key matches every send whatever
// its receive_id_type.
constexpr const char* kSend = "POST /open-apis/im/v1/messages";
constexpr const char* kCreateCard = "POST /open-apis/cardkit/v1/cards";

using Messaging = BotApp;

// The requests after the token fetches, as "METHOD target body".
std::vector<std::string> exchanges(const FakeOpenPlatform& platform) {
    // Token requests are left out so the list holds only the calls under test; the target keeps
    // its query string, and an empty body leaves a trailing space.
    std::vector<std::string> seen;
    for (const auto& request : platform.requests())
        if (request.path() != "/open-apis/auth/v3/tenant_access_token/internal")
            seen.push_back(request.method + " " + request.target + " " + request.body);
    return seen;
}

TEST_F(Messaging, SendTextGoesToTheGivenOrTheConfiguredChat) {
    configure();
    struct Case {
        json::Json chat;
        std::string receive_id;
    } cases[] = {{nullptr, "oc_team"}, {" \t", "oc_team"}, {"", "oc_team"}, {" oc_other ", " oc_other "}};
    for (const auto& c : cases) {
        // The text goes out with its surrounding spaces, as the expected content shows.
        json::Json body = {{"text", "  hi  "}};
        if (!c.chat.is_null()) body["chatId"] = c.chat;
        FakeJson answer = ok("feishu_send_text", body);
        EXPECT_EQ(answer["data"]["chat_id"], c.receive_id);
        EXPECT_EQ(answer["code"], 0);
        // Every round records under the same key, so back() picks the request made by this round.
        const auto sent = platform.requests_to(kSend).back();
        EXPECT_EQ(sent.target, "/open-apis/im/v1/messages?receive_id_type=chat_id");
        EXPECT_EQ(sent.body, R"({"content":"{\"text\":\"  hi  \"}","msg_type":"text","receive_id":")" + c.receive_id + "\"}");
        EXPECT_EQ(sent.header("Authorization"), "Bearer t-cli_app-1");
        EXPECT_EQ(sent.header("content-type"), "application/json");
    }
}

TEST_F(Messaging, NoTargetChatFailsBeforeAnyRequestEvenWithoutASecret) {
    write_config_file(R"({"appId":"cli_app"})");
    // Only the app id is stored: commands that need a target chat report that before the missing
    // secret, while a reply names its message and so reaches the secret check. None of them sends
    // a request.
    EXPECT_EQ(error("feishu_send_text", {{"text", "hi"}}), kNoTargetChat);
    EXPECT_EQ(error("feishu_send_summary_card", {{"title", "t"}, {"summary", "s"}}), kNoTargetChat);
    EXPECT_EQ(error("feishu_reply_text", {{"messageId", "om_1"}, {"text", "hi"}}), kMissingSecret);
    EXPECT_TRUE(platform.requests().empty());
}

TEST_F(Messaging, RepliesCarryTextOrAMarkdownCard) {
    configure();
    // Reply text keeps its spaces.
    EXPECT_EQ(ok("feishu_reply_text", {{"messageId", "om_1"}, {"text", " 好 "}})["data"]["message_id"], "om_reply_2");
    // The markdown is trimmed to **好** and wrapped in a wide-screen card with a single markdown
    // element.
    ok("feishu_reply_markdown", {{"messageId", "om_1"}, {"markdown", "\n**好**\n"}});
    EXPECT_EQ(exchanges(platform),
              (std::vector<std::string>{
                  R"(POST /open-apis/im/v1/messages/om_1/reply {"content":"{\"text\":\" 好 \"}","msg_type":"text"})",
                  R"(POST /open-apis/im/v1/messages/om_1/reply {"content":"{\"config\":{\"wide_screen_mode\":true},)"
                  R"(\"elements\":[{\"content\":\"**好**\",\"tag\":\"markdown\"}]}","msg_type":"interactive"})",
              }));
}

TEST_F(Messaging, ListsTheFirstPageOfChats) {
    configure();
    // With no chats set, the fake answers an empty list, and the command returns the items array
    // itself.
    EXPECT_EQ(ok("feishu_list_chats"), FakeJson::array());
    FakeJson hundred = FakeJson::array();
    for (int i = 0; i < 100; ++i) hundred.push_back({{"chat_id", "oc_" + std::to_string(i)}, {"name", "群 " + std::to_string(i)}});
    platform.set_chats(hundred);
    // A hundred chats fit in one page of 100, so each listing makes a single request and nothing
    // past the first page is fetched.
    EXPECT_EQ(ok("feishu_list_chats"), hundred);
    const auto asked = platform.requests_to("GET /open-apis/im/v1/chats");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].target, "/open-apis/im/v1/chats?page_size=100");
    EXPECT_EQ(asked[1].body, "");

    // Items given as null still yield an empty array rather than an error.
    platform.answer("GET /open-apis/im/v1/chats", FakeOpenPlatform::json(200, {{"code", 0}, {"data", {{"items", nullptr}}}}));
    EXPECT_EQ(ok("feishu_list_chats"), FakeJson::array());
    // A nonzero code becomes an error carrying the code and message.
    platform.answer("GET /open-apis/im/v1/chats", FakeOpenPlatform::json(200, {{"code", 99991672}, {"msg", "no scope"}}));
    EXPECT_EQ(error("feishu_list_chats"), "Feishu chat list failed: code=99991672, msg=no scope");
    // A dropped connection surfaces the transport error together with the full URL, query
    // included.
    platform.answer("GET /open-apis/im/v1/chats", HttpReply::drop());
    EXPECT_EQ(error("feishu_list_chats"),
              "Feishu chat list failed: error sending request for url (" + platform.base_url() +
                  "/open-apis/im/v1/chats?page_size=100): the server closed the connection without answering");
}

TEST_F(Messaging, TestConnectionFetchesAFreshTokenThatIsNotKept) {
    configure();
    EXPECT_EQ(call("feishu_test_connection").json, R"({"botName":"Quarn 助手","ok":true,"openId":"ou_bot"})");
    EXPECT_EQ(call("feishu_test_connection").json, R"({"botName":"Quarn 助手","ok":true,"openId":"ou_bot"})");
    // Each connection test fetches its own token, and the send after them fetches a third, so
    // neither test's token was kept for later calls.
    EXPECT_EQ(platform.token_fetches(), 2u);
    ok("feishu_send_text", {{"text", "hi"}});
    EXPECT_EQ(platform.token_fetches(), 3u) << "the cache was left as it was";

    // Missing bot fields come back as empty strings with ok still true; only a nonzero code is an
    // error.
    platform.answer("GET /open-apis/bot/v3/info", FakeOpenPlatform::json(200, {{"code", 0}, {"bot", {{"open_id", "ou_x"}}}}));
    EXPECT_EQ(call("feishu_test_connection").json, R"({"botName":"","ok":true,"openId":"ou_x"})");
    platform.answer("GET /open-apis/bot/v3/info", FakeOpenPlatform::json(200, {{"code", 0}}));
    EXPECT_EQ(call("feishu_test_connection").json, R"({"botName":"","ok":true,"openId":""})");
    platform.answer("GET /open-apis/bot/v3/info", FakeOpenPlatform::json(200, {{"code", 1}, {"msg", "bot disabled"}}));
    EXPECT_EQ(error("feishu_test_connection"), "Feishu bot info failed: code=1, msg=bot disabled");
    // After the reset the secret is gone, so the test fails on it.
    ok("feishu_config_reset");
    EXPECT_EQ(error("feishu_test_connection"), kMissingSecret);
}

TEST_F(Messaging, SummaryCardsGoToTheConfiguredChatWithTheirFileLine) {
    // The stored target chat is blank, yet summary cards still use it unchanged as receive_id, as
    // the expected body shows.
    configure(" ");
    // Title and summary are trimmed; the title becomes a bold markdown element and the summary a
    // plain one.
    const std::string two =
        R"(\"elements\":[{\"content\":\"**周会**\",\"tag\":\"markdown\"},{\"content\":\"要点\",\"tag\":\"markdown\"})";
    struct Case {
        json::Json file_id;
        std::string elements;
    } cases[] = {
        {nullptr, two + "]"},
        {"", two + "]"},
        {" \u3000", two + "]"},
        {" n1 ", two + R"(,{\"content\":\"---\\n文件 ID：` n1 `（Quarn → 笔记中查看全文）\",\"tag\":\"markdown\"}])"},
    };
    // A null, empty or blank fileId, including the ideographic space U+3000, adds no element; a
    // real id adds a third element after a rule, with its spaces kept inside the backticks.
    for (const auto& c : cases) {
        json::Json body = {{"title", " 周会 "}, {"summary", "要点\n"}};
        if (!c.file_id.is_null()) body["fileId"] = c.file_id;
        EXPECT_EQ(ok("feishu_send_summary_card", body)["code"], 0);
        EXPECT_EQ(platform.requests_to(kSend).back().body,
                  R"({"content":"{\"config\":{\"wide_screen_mode\":true},)" + c.elements +
                      R"(}","msg_type":"interactive","receive_id":" "})")
            << c.file_id.dump();
    }
    // A number where fileId expects text is refused at argument parsing.
    const std::string refused = error("feishu_send_summary_card", {{"title", "t"}, {"summary", "s"}, {"fileId", 5}});
    EXPECT_NE(refused.find("invalid args `fileId` for command `feishu_send_summary_card`"), std::string::npos) << refused;
}

TEST_F(Messaging, MarkdownCardsAreUpdatedInPlace) {
    configure();
    // The update answers with the platform's reply as is; the PATCH body carries only the new card
    // content with the markdown trimmed.
    EXPECT_EQ(ok("feishu_update_markdown_card", {{"messageId", "om_9"}, {"markdown", " new "}}),
              FakeJson::parse(R"({"code":0,"data":{},"msg":"success"})"));
    EXPECT_EQ(exchanges(platform).back(),
              R"(PATCH /open-apis/im/v1/messages/om_9 {"content":"{\"config\":{\"wide_screen_mode\":true},)"
              R"(\"elements\":[{\"content\":\"new\",\"tag\":\"markdown\"}]}"})");
    // A non-JSON error page is reported with the HTTP status and the decode error.
    platform.answer("PATCH /open-apis/im/v1/messages/om_9", HttpReply::status_only(404, "gone"));
    EXPECT_EQ(error("feishu_update_markdown_card", {{"messageId", "om_9"}, {"markdown", "x"}}),
              "Feishu card update response is not JSON (HTTP 404 Not Found): error decoding response body for url (" +
                  platform.base_url() + "/open-apis/im/v1/messages/om_9): expected value at line 1 column 1");
}

TEST_F(Messaging, AStreamingCardStartsStreamsAndFinishes) {
    configure();
    // Start creates a streaming card entity whose only markdown element has the id markdown_1. It
    // then replies to the message with a card that refers to the new card id, and the answer gives
    // both ids.
    EXPECT_EQ(call("feishu_stream_start", {{"replyTo", "om_1"}, {"markdown", " 思考中… "}}).json,
              R"({"cardId":"card_2","messageId":"om_reply_3"})");
    // A push sends the sequence as given, even a negative one.
    ok("feishu_stream_push", {{"cardId", "card_2"}, {"markdown", "第一段"}, {"sequence", -3}});
    // Finish pushes the trimmed final text with the given sequence and then turns streaming off
    // with sequence plus one, so 7 gives 8. It answers null.
    EXPECT_EQ(ok("feishu_stream_finish", {{"cardId", "card_2"}, {"markdown", "全部 "}, {"sequence", 7}}), nullptr);
    EXPECT_EQ(exchanges(platform),
              (std::vector<std::string>{
                  R"(POST /open-apis/cardkit/v1/cards {"data":"{\"body\":{\"elements\":[{\"content\":\"思考中…\",)"
                  R"(\"element_id\":\"markdown_1\",\"tag\":\"markdown\"}]},\"config\":{\"streaming_config\":)"
                  R"({\"print_frequency_ms\":{\"default\":70},\"print_step\":{\"default\":1},\"print_strategy\":\"fast\"},)"
                  R"(\"streaming_mode\":true,\"summary\":{\"content\":\"\"}},\"schema\":\"2.0\"}","type":"card_json"})",
                  R"(POST /open-apis/im/v1/messages/om_1/reply {"content":"{\"data\":{\"card_id\":\"card_2\"},)"
                  R"(\"type\":\"card\"}","msg_type":"interactive"})",
                  R"(PUT /open-apis/cardkit/v1/cards/card_2/elements/markdown_1/content {"content":"第一段","sequence":-3})",
                  R"(PUT /open-apis/cardkit/v1/cards/card_2/elements/markdown_1/content {"content":"全部","sequence":7})",
                  R"(PATCH /open-apis/cardkit/v1/cards/card_2/settings {"sequence":8,)"
                  R"("settings":"{\"config\":{\"streaming_mode\":false}}"})",
              }));
}

TEST_F(Messaging, StreamingCardsLimitTheirMarkdown) {
    configure();
    // 9001 characters exceed the limit, so the text is cut to 9000 and ends with two newlines and
    // an ellipsis.
    const std::string long_text(9001, 'm');
    const std::string limited = std::string(9000, 'm') + "\n\n\u2026";
    ok("feishu_stream_start", {{"replyTo", "om_1"}, {"markdown", long_text}});
    ok("feishu_stream_push", {{"cardId", "c"}, {"markdown", long_text}, {"sequence", 1}});
    ok("feishu_stream_finish", {{"cardId", "c"}, {"markdown", long_text}, {"sequence", 2}});
    // The card body travels as a JSON string inside the create request, so it is parsed twice.
    auto created = FakeJson::parse(FakeJson::parse(platform.requests_to(kCreateCard)[0].body)["data"].get<std::string>());
    EXPECT_EQ(created["body"]["elements"][0]["content"], limited);
    // Push and finish both PUT to this address, so the loop checks both.
    for (const auto& push : platform.requests_to("PUT /open-apis/cardkit/v1/cards/c/elements/markdown_1/content"))
        EXPECT_EQ(FakeJson::parse(push.body)["content"], limited);
}

TEST_F(Messaging, StreamingFailuresSayWhichStepFailed) {
    configure();
    // A reply without a code is read as code -1 with an empty message.
    platform.answer(kCreateCard, FakeOpenPlatform::json(200, {{"data", {{"card_id", "c1"}}}}));
    EXPECT_EQ(error("feishu_stream_start", {{"replyTo", "om_1"}, {"markdown", "m"}}),
              "Feishu card entity create failed: code=-1, msg=");
    // A card_id that is not a string counts as missing.
    platform.answer(kCreateCard, FakeOpenPlatform::json(200, {{"code", 0}, {"data", {{"card_id", 5}}}}));
    EXPECT_EQ(error("feishu_stream_start", {{"replyTo", "om_1"}, {"markdown", "m"}}),
              "Feishu card entity response missing card_id");
    // A body that is not JSON is reported with its decode error.
    platform.answer(kCreateCard, HttpReply::ok("not json", "text/plain"));
    EXPECT_EQ(error("feishu_stream_start", {{"replyTo", "om_1"}, {"markdown", "m"}}),
              "Feishu card entity create response is not JSON: error decoding response body for url (" +
                  platform.base_url() + "/open-apis/cardkit/v1/cards): expected ident at line 1 column 2");
    EXPECT_TRUE(platform.requests_to("POST /open-apis/im/v1/messages/om_1/reply").empty()) << "no reply without a card";

    // A creation with status 500 and code 0 counts; a reply without a message id still succeeds.
    platform.answer(kCreateCard, FakeOpenPlatform::json(500, {{"code", 0}, {"data", {{"card_id", "c2"}}}}));
    platform.answer("POST /open-apis/im/v1/messages/om_1/reply", FakeOpenPlatform::json(200, {{"code", 0}, {"data", {}}}));
    EXPECT_EQ(call("feishu_stream_start", {{"replyTo", "om_1"}, {"markdown", "m"}}).json, R"({"cardId":"c2","messageId":""})");

    // The settings step also judges by code, not by status: 500 with code 0 succeeds, while 200
    // with a nonzero code fails.
    platform.answer("PATCH /open-apis/cardkit/v1/cards/c2/settings", FakeOpenPlatform::json(500, {{"code", 0}}));
    EXPECT_EQ(ok("feishu_stream_finish", {{"cardId", "c2"}, {"markdown", "m"}, {"sequence", 1}}), nullptr);
    platform.answer("PATCH /open-apis/cardkit/v1/cards/c2/settings", FakeOpenPlatform::json(200, {{"code", 300309}, {"msg", "sequence"}}));
    EXPECT_EQ(error("feishu_stream_finish", {{"cardId", "c2"}, {"markdown", "m"}, {"sequence", 2}}),
              "Feishu card stream finish failed: code=300309, msg=sequence");
    // A failing push is reported under the push step.
    platform.answer("PUT /open-apis/cardkit/v1/cards/c2/elements/markdown_1/content", HttpReply::status_only(502, "x"));
    EXPECT_EQ(error("feishu_stream_push", {{"cardId", "c2"}, {"markdown", "m"}, {"sequence", 3}}),
              "Feishu card stream push response is not JSON: error decoding response body for url (" + platform.base_url() +
                  "/open-apis/cardkit/v1/cards/c2/elements/markdown_1/content): expected value at line 1 column 1");
    // Counted before the failing finish, so the next check can see that no settings request was
    // added.
    const std::size_t settings = platform.requests_to("PATCH /open-apis/cardkit/v1/cards/c2/settings").size();
    EXPECT_EQ(error("feishu_stream_finish", {{"cardId", "c2"}, {"markdown", "m"}, {"sequence", 4}}),
              "Feishu card stream push response is not JSON: error decoding response body for url (" + platform.base_url() +
                  "/open-apis/cardkit/v1/cards/c2/elements/markdown_1/content): expected value at line 1 column 1");
    EXPECT_EQ(platform.requests_to("PATCH /open-apis/cardkit/v1/cards/c2/settings").size(), settings)
        << "streaming stays on when the final push fails";
}

TEST_F(Messaging, TheLargestSequenceCannotFinishAndFractionsAreRefused) {
    configure();
    const std::size_t before = platform.requests().size();
    // Finish needs room for sequence plus one, so INT64_MAX is refused before any request.
    EXPECT_EQ(error("feishu_stream_finish", {{"cardId", "c"}, {"markdown", "m"}, {"sequence", INT64_MAX}}),
              "Feishu card stream finish failed: sequence must be below 9223372036854775807");
    EXPECT_EQ(platform.requests().size(), before);
    // Fractions and values above INT64_MAX fail at argument parsing.
    const std::string fraction = error("feishu_stream_push", {{"cardId", "c"}, {"markdown", "m"}, {"sequence", 1.5}});
    EXPECT_NE(fraction.find("invalid args `sequence` for command `feishu_stream_push`"), std::string::npos) << fraction;
    const std::string huge =
        error("feishu_stream_push", {{"cardId", "c"}, {"markdown", "m"}, {"sequence", 9223372036854775808u}});
    EXPECT_NE(huge.find("invalid args `sequence`"), std::string::npos) << huge;
}

}  // namespace
}  // namespace quarn::feishu::testing
