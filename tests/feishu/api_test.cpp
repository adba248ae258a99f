/*
 * Tests of the Feishu REST client, driven through the bot's commands against the fake open
 * platform from the BotApp fixture. They cover the tenant token request, its cache per app id and
 * its expiry, success decided by the JSON code rather than the HTTP status, and the error texts
 * for refusals, non-JSON answers, dropped connections and timeouts. They also check the
 * percent-encoding of ids placed in URL paths and that the app secret and token stay out of errors
 * and logs. Each test makes its calls first and then reads the fake's recorded requests, matched
 * by the method-and-path keys below.
 */
#include <gtest/gtest.h>

#include "bot_app.h"
#include "core/clock.h"
#include "logging/logging.h"

namespace quarn::feishu::testing {
namespace {

// Keys as the fake records them: the method, a space, and the path without its query string.
constexpr const char* kToken = "POST /open-apis/auth/v3/tenant_access_token/internal";
constexpr const char* kSend = "POST /open-apis/im/v1/messages";

using RestClient = BotApp;

// Sends a fixed text and returns the error text, failing the test if the send succeeds.
std::string send_error(BotApp& app) { return app.error("feishu_send_text", {{"text", "hi"}}); }

TEST_F(RestClient, TheTokenRequestCarriesTheTrimmedCredentialsAndNoBearer) {
    // The file's appId carries blanks and a tab, and the stored secret a leading blank and a
    // newline; both must arrive trimmed in the request body.
    write_config_file(R"({"appId":"  cli_app\t","targetChatId":"oc_team"})");
    credentials->plant(std::string(secrets::kFeishuAppSecretAccount), " app-secret\n");
    ok("feishu_send_text", {{"text", "hi"}});
    const auto fetches = platform.requests_to(kToken);
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].body, R"({"app_id":"cli_app","app_secret":"app-secret"})");
    EXPECT_EQ(fetches[0].header("content-type"), "application/json");
    // The token request is made without credentials in a header, so no bearer may be sent.
    EXPECT_FALSE(fetches[0].header("Authorization"));
}

TEST_F(RestClient, TheTokenIsCachedForItsAppOnly) {
    platform.add_app("cli_two", "two-secret");
    configure();
    ok("feishu_send_text", {{"text", "one"}});
    ok("feishu_send_text", {{"text", "two"}});
    // Two sends share a single token fetch.
    EXPECT_EQ(platform.token_fetches(), 1u);
    for (const auto& sent : platform.requests_to(kSend)) EXPECT_EQ(sent.header("Authorization"), "Bearer t-cli_app-1");

    // Another app never gets the first one's token, and the cache holds one token.
    ok("feishu_config_save", {{"config", {{"appId", "cli_two"}, {"targetChatId", "oc_team"}}}, {"secret", "two-secret"}});
    // Switching to another app forces a new fetch; switching back fetches again, because by then
    // the cache held only cli_two's token.
    ok("feishu_send_text", {{"text", "three"}});
    EXPECT_EQ(platform.requests_to(kSend).back().header("Authorization"), "Bearer " + platform.last_token());
    EXPECT_EQ(platform.token_fetches(), 2u);
    ok("feishu_config_save", {{"config", {{"appId", "cli_app"}, {"targetChatId", "oc_team"}}}, {"secret", "app-secret"}});
    ok("feishu_send_text", {{"text", "four"}});
    EXPECT_EQ(platform.token_fetches(), 3u);

    // A stop empties the cache.
    ok("feishu_bot_stop");
    // After a stop the next send has to fetch again.
    ok("feishu_send_text", {{"text", "five"}});
    EXPECT_EQ(platform.token_fetches(), 4u);
}

TEST_F(RestClient, TheTokenIsKeptUntilFiveMinutesBeforeItsExpiry) {
    core::ManualClock clock;
    core::ScopedClock installed(clock);
    configure();
    // Each case gives the expire value in the token answer and how long the token is reused. A
    // token is reused until 300 seconds before it expires: 7200 gives 6900, 301 gives 1 and 120
    // gives none. Absent, negative, fractional and text values all behave like 7200.
    struct Case {
        std::optional<FakeJson> expire;
        std::chrono::seconds reused_for;
    } cases[] = {
        {FakeJson(7200), std::chrono::seconds(6900)},
        {std::nullopt, std::chrono::seconds(6900)},
        {FakeJson(-5), std::chrono::seconds(6900)},
        {FakeJson(1.5), std::chrono::seconds(6900)},
        {FakeJson("600"), std::chrono::seconds(6900)},
        {FakeJson(301), std::chrono::seconds(1)},
        {FakeJson(120), std::chrono::seconds(0)},
    };
    for (const auto& c : cases) {
        const std::string label = c.expire ? c.expire->dump() : "absent";
        // The stop empties the cache, so each case starts with exactly one fetch.
        ok("feishu_bot_stop");
        platform.set_token_expire(c.expire);
        const std::size_t before = platform.token_fetches();
        ok("feishu_send_text", {{"text", "x"}});
        EXPECT_EQ(platform.token_fetches(), before + 1) << label;
        // With 120 seconds the reuse window is zero, and the very next send fetches again.
        if (c.reused_for.count() > 0) {
            // One millisecond short of the limit the cached token is still used; one millisecond
            // later it is replaced.
            clock.advance(c.reused_for - std::chrono::milliseconds(1));
            ok("feishu_send_text", {{"text", "x"}});
            EXPECT_EQ(platform.token_fetches(), before + 1) << label << ": reused";
            clock.advance(std::chrono::milliseconds(1));
        }
        ok("feishu_send_text", {{"text", "x"}});
        EXPECT_EQ(platform.token_fetches(), before + 2) << label << ": fetched again";
    }
}

TEST_F(RestClient, TheCodeDecidesSuccessNotTheStatus) {
    configure();
    // A send succeeds only when code is the integer 0, even under status 400. A missing, textual,
    // fractional or out-of-range code reads as -1, and a msg that is not text reads as empty.
    struct Case {
        std::string name;
        HttpReply reply;
        std::optional<std::string> error;
    } cases[] = {
        {"status 400 with code 0", FakeOpenPlatform::json(400, {{"code", 0}, {"data", {{"message_id", "om_x"}}}}), std::nullopt},
        {"status 200 without code", FakeOpenPlatform::json(200, {{"msg", "fine"}}),
         "Feishu send message failed: code=-1, msg=fine"},
        {"a code in text", FakeOpenPlatform::json(200, {{"code", "0"}}), "Feishu send message failed: code=-1, msg="},
        {"a fractional code", FakeOpenPlatform::json(200, {{"code", 0.0}}), "Feishu send message failed: code=-1, msg="},
        {"a code beyond i64", FakeOpenPlatform::json(200, {{"code", 18446744073709551615u}}),
         "Feishu send message failed: code=-1, msg="},
        {"a refusal", FakeOpenPlatform::json(200, {{"code", 230002}, {"msg", "Bot/User can NOT be out of the chat."}}),
         "Feishu send message failed: code=230002, msg=Bot/User can NOT be out of the chat."},
        {"a message that is not text", FakeOpenPlatform::json(200, {{"code", 5}, {"msg", 5}}),
         "Feishu send message failed: code=5, msg="},
    };
    for (const auto& c : cases) {
        platform.answer(kSend, c.reply);
        ReplyOutcome sent = call("feishu_send_text", {{"text", "hi"}});
        if (!c.error) {
            EXPECT_TRUE(sent.ok) << c.name << ": " << sent.json;
            // On success the answer is the platform's body exactly as received.
            EXPECT_EQ(sent.json, R"({"code":0,"data":{"message_id":"om_x"}})") << c.name;
        } else {
            EXPECT_EQ(sent.json, FakeJson(*c.error).dump()) << c.name;
        }
    }
}

TEST_F(RestClient, AnswersThatAreNotJsonAreNamedWithTheirStatus) {
    configure();
    // Error texts name the full URL, query included.
    const std::string url = platform.base_url() + "/open-apis/im/v1/messages?receive_id_type=chat_id";
    HttpReply gateway = HttpReply::ok("<html><body>502 Bad Gateway</body></html>", "text/html");
    gateway.status = 502;
    platform.answer(kSend, gateway);
    // A 502 with an HTML body: the text gives the status with its reason phrase and the parser's
    // position.
    EXPECT_EQ(send_error(*this), "Feishu send message response is not JSON (HTTP 502 Bad Gateway): error decoding "
                                 "response body for url (" + url + "): expected value at line 1 column 1");
    // 599 has no reason phrase and is shown as <unknown status code>; the empty body fails at
    // column 0.
    HttpReply odd = HttpReply::ok("", "text/plain");
    odd.status = 599;
    platform.answer(kSend, odd);
    EXPECT_EQ(send_error(*this), "Feishu send message response is not JSON (HTTP 599 <unknown status code>): error "
                                 "decoding response body for url (" + url + "): EOF while parsing a value at line 1 column 0");
}

TEST_F(RestClient, TokenFailuresHaveTheirOwnTexts) {
    configure();
    const std::string url = platform.base_url() + "/open-apis/auth/v3/tenant_access_token/internal";
    // Refusals, a missing or non-text token, a non-JSON body and a dropped connection each give
    // their own text; the non-JSON text has no Feishu prefix.
    struct Case {
        std::string name;
        HttpReply reply;
        std::string error;
    } cases[] = {
        {"refused", FakeOpenPlatform::json(200, {{"code", 10014}, {"msg", "app secret invalid"}}),
         "Feishu token failed: code=10014, msg=app secret invalid"},
        {"no token", FakeOpenPlatform::json(200, {{"code", 0}, {"expire", 7200}}),
         "Feishu token response missing tenant_access_token"},
        {"a token that is not text", FakeOpenPlatform::json(200, {{"code", 0}, {"tenant_access_token", 1}}),
         "Feishu token response missing tenant_access_token"},
        {"not JSON", HttpReply::status_only(500, "oops"),
         "error decoding response body for url (" + url + "): expected value at line 1 column 1"},
        {"no answer", HttpReply::drop(),
         "Feishu token request failed: error sending request for url (" + url + "): the server closed the connection without answering"},
    };
    for (const auto& c : cases) {
        platform.answer(kToken, c.reply);
        EXPECT_EQ(send_error(*this), c.error) << c.name;
    }
    // A failed token request stops every send before it is made.
    EXPECT_TRUE(platform.requests_to(kSend).empty());
}

TEST_F(RestClient, IdsStayInsideTheirPathSegment) {
    configure();
    // Dots, slashes, '?', '=' and '#' in ids are percent-encoded, dots included, so an id cannot
    // climb out of its path segment or start a query or fragment; letters, digits, '_' and '-'
    // pass unchanged.
    ok("feishu_reply_text", {{"messageId", "../../chats?page_size=1#x"}, {"text", "hi"}});
    ok("feishu_update_markdown_card", {{"messageId", "om/1"}, {"markdown", "m"}});
    ok("feishu_stream_push", {{"cardId", "c/../d"}, {"markdown", "m"}, {"sequence", 1}});
    ok("feishu_reply_text", {{"messageId", "om_plain-1"}, {"text", "hi"}});
    std::vector<std::string> targets;
    for (const auto& request : platform.requests())
        if (request.path() != "/open-apis/auth/v3/tenant_access_token/internal") targets.push_back(request.target);
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/open-apis/im/v1/messages/%2E%2E%2F%2E%2E%2Fchats%3Fpage_size%3D1%23x/reply",
                           "/open-apis/im/v1/messages/om%2F1",
                           "/open-apis/cardkit/v1/cards/c%2F%2E%2E%2Fd/elements/markdown_1/content",
                           "/open-apis/im/v1/messages/om_plain-1/reply",
                       }));
}

TEST_F(RestClient, NeitherTheSecretNorTheTokenReachesALogOrAnError) {
    logging::LineCapture capture;
    configure();
    std::vector<std::string> texts;
    // Failing paths: a 502 send, then a dropped send, then, after a stop empties the cache, a
    // token refusal hit by both a send and the connection test.
    platform.answer(kSend, HttpReply::status_only(502, "bad"));
    texts.push_back(send_error(*this));
    platform.answer(kSend, HttpReply::drop());
    texts.push_back(send_error(*this));
    platform.answer(kToken, FakeOpenPlatform::json(200, {{"code", 99}, {"msg", "no"}}));
    ok("feishu_bot_stop");
    texts.push_back(send_error(*this));
    texts.push_back(error("feishu_test_connection"));
    // The first token issued for cli_app, which was in use before the stop.
    const std::string token = "t-cli_app-1";
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("app-secret"), std::string::npos) << text;
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
    // Every log line captured during the test is checked, not only the returned texts.
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find("app-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

// A base written with trailing slashes and a platform that does not answer in time.
class SlowPlatform : public BotApp {
protected:
    // Trailing slashes on the base must not double up in request targets, and each request is
    // bounded at 300 ms.
    FeishuServices services() override {
        FeishuServices made = BotApp::services();
        made.endpoints.open_platform += "///";
        made.request_timeout = std::chrono::milliseconds(300);
        return made;
    }
};

TEST_F(SlowPlatform, RequestsAreBoundedAndTheBaseLosesItsSlashes) {
    configure();
    ok("feishu_send_text", {{"text", "hi"}});
    // Every target starting with /open-apis/ shows that the extra slashes were dropped.
    for (const auto& request : platform.requests()) EXPECT_TRUE(request.target.starts_with("/open-apis/")) << request.target;
    // A stalled answer runs into the 300 ms request timeout.
    platform.answer(kSend, HttpReply::stall());
    const std::string text = send_error(*this);
    EXPECT_EQ(text, "Feishu send message failed: error sending request for url (" + platform.base_url() +
                        "/open-apis/im/v1/messages?receive_id_type=chat_id): timed out");
}

}  // namespace
}  // namespace quarn::feishu::testing
