/*
 * Tests app registration through the accounts service. Begin asks for a device code and returns a
 * verification URL; poll reports pending, success, denial, expiry or failure; cancel drops the
 * pending registration. Replies come from a script consumed one request at a time, so each test
 * lists the answers in the order the commands ask for them. A successful poll stores the app id
 * and secret and restarts the bot.
 */
#include <gtest/gtest.h>

#include <deque>

#include "bot_app.h"

namespace quarn::feishu::testing {
namespace {

using quarn::testing::eventually;

constexpr const char* kRegistration = "POST /oauth/v1/app/registration";
// The poll answer when no registration is pending.
constexpr const char* kNoRegistration = R"({"status":"failed","intervalSecs":0,"error":"no active registration","config":null})";

// The accounts services of Feishu (127.0.0.1) and Lark (localhost), both served by the fake.
class Registration : public BotApp {
public:
    // Both accounts endpoints point at the fake; Lark's differs only by host name, which
    // hosts_asked uses to tell them apart.
    FeishuServices services() override {
        FeishuServices made = BotApp::services();
        made.endpoints.feishu_accounts = platform.base_url();
        made.endpoints.lark_accounts = lark_base();
        return made;
    }
    std::string lark_base() const {
        std::string base = platform.base_url();
        base.replace(base.find("127.0.0.1"), 9, "localhost");
        return base;
    }

    // The accounts services answer in turn from this script.
    void script(std::vector<HttpReply> replies) {
        // The queue is shared, so the handler keeps consuming the same replies wherever it is
        // copied; a request past the end gets a 500.
        auto queue = std::make_shared<std::deque<HttpReply>>(replies.begin(), replies.end());
        platform.answer(kRegistration, [queue](const RecordedRequest&) {
            if (queue->empty()) return FakeOpenPlatform::json(500, {{"error", "script ran out"}});
            HttpReply next = queue->front();
            queue->pop_front();
            return next;
        });
    }
    static HttpReply begun(std::string url = "https://open.feishu.cn/page/cli?user_code=AB-CD") {
        return FakeOpenPlatform::json(200, {{"device_code", "dc-1"}, {"verification_uri_complete", url}});
    }
    static HttpReply polled(FakeJson answer, int status = 200) { return FakeOpenPlatform::json(status, answer); }
    std::vector<std::string> hosts_asked() const {
        std::vector<std::string> hosts;
        for (const auto& request : platform.requests_to(kRegistration))
            hosts.push_back(request.header("Host").value_or("").starts_with("localhost") ? "lark" : "feishu");
        return hosts;
    }
};

TEST_F(Registration, NothingPendingAtFirstAndCancelAlwaysWorks) {
    // Before any begin, poll reports failure, and cancel answers null whether or not a
    // registration exists.
    EXPECT_EQ(call("feishu_register_poll").json, kNoRegistration);
    EXPECT_EQ(call("feishu_register_cancel").json, "null");
    script({begun()});
    ok("feishu_register_begin");
    // After the cancel, poll finds nothing pending and sends no request.
    EXPECT_EQ(call("feishu_register_cancel").json, "null");
    EXPECT_EQ(call("feishu_register_poll").json, kNoRegistration);
    EXPECT_EQ(platform.requests_to(kRegistration).size(), 1u) << "no poll went out";
}

TEST_F(Registration, BeginAsksForADeviceCodeAndBuildsTheVerificationAddress) {
    script({FakeOpenPlatform::json(200, {{"device_code", "dc-1"},
                                         {"verification_uri", "https://ignored"},
                                         {"verification_uri_complete", "https://open.feishu.cn/page/cli?user_code=AB-CD#top"},
                                         {"interval", 0},
                                         {"expires_in", 30}})});
    // The name is trimmed and the blank description dropped.
    ReplyOutcome begun = call("feishu_register_begin", {{"name", "  My Bot "}, {"desc", " \t "}});
    ASSERT_TRUE(begun.ok) << begun.json;
    // verification_uri is ignored; query parameters are added before the #top fragment with the
    // name form-encoded, expires_in 30 comes back as 60 and interval 0 as 1.
    EXPECT_EQ(begun.json, R"({"url":"https://open.feishu.cn/page/cli?user_code=AB-CD&from=sdk&source=quarn-desktop&tp=sdk&name=My+Bot#top",)"
                          R"("expiresInSecs":60,"intervalSecs":1})");
    const auto sent = platform.requests_to(kRegistration).at(0);
    // The begin is a form post without an Authorization header.
    EXPECT_EQ(sent.body, "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
    EXPECT_EQ(sent.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(sent.header("Authorization"));

    // Without an interval the answer uses 5, and expires_in 61 is kept; the URL gains a query
    // since it had none.
    script({FakeOpenPlatform::json(200, {{"device_code", "dc-2"}, {"verification_uri_complete", "https://x.example/v"}, {"expires_in", 61}})});
    EXPECT_EQ(call("feishu_register_begin").json,
              R"({"url":"https://x.example/v?from=sdk&source=quarn-desktop&tp=sdk","expiresInSecs":61,"intervalSecs":5})");
}

TEST_F(Registration, BeginFailuresSayWhatWentWrong) {
    struct Case {
        HttpReply reply;
        std::string starts;
    } cases[] = {
        {FakeOpenPlatform::json(200, {{"verification_uri_complete", "https://x"}}),
         "Feishu registration begin response is not JSON: missing field `device_code`"},
        {HttpReply::status_only(502, "<html>bad gateway</html>"), "Feishu registration begin response is not JSON: "},
        {begun("http://open.feishu.cn/page"), "Feishu registration URL is invalid: "},
        {begun("https:///nohost"), "Feishu registration URL is invalid: "},
        {begun("javascript:alert(1)"), "Feishu registration URL is invalid: "},
        {HttpReply::drop(), "Feishu registration begin failed: "},
    };
    // A missing device_code is reported as a non-JSON response, and the URL must use https with a
    // host, so http, hostless and javascript addresses are refused.
    for (const auto& c : cases) {
        script({c.reply});
        const std::string text = error("feishu_register_begin");
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
    }
    EXPECT_EQ(call("feishu_register_poll").json, kNoRegistration) << "a failed begin leaves nothing pending";
}

TEST_F(Registration, PollsUntilTheAppIsMadeThenStoresItAndStartsTheBot) {
    // The script gives begin, then one answer per poll; its last two answers are both consumed by
    // the successful poll.
    script({begun(),
            polled({{"error", "authorization_pending"}}, 400),
            polled({{"error", "slow_down"}}),
            polled({{"error", "slow_down"}, {"error_description", "easy"}}),
            HttpReply::status_only(502, "<html>bad gateway</html>"),
            polled({{"client_id", "cli_ignored"}, {"client_secret", "s"}, {"user_info", {{"tenant_brand", "LARK"}}}}),
            polled({{"client_id", " cli_app "}, {"client_secret", " app-secret\n"}, {"user_info", nullptr}})});
    ok("feishu_register_begin");
    // A pending answer keeps the interval at 5 even with status 400.
    EXPECT_EQ(call("feishu_register_poll").json, R"({"status":"pending","intervalSecs":5,"error":null,"config":null})");
    // Each slow_down adds 5, giving 10 and then 15, with or without a description.
    EXPECT_EQ(ok("feishu_register_poll")["intervalSecs"], 10);
    EXPECT_EQ(ok("feishu_register_poll")["intervalSecs"], 15);
    // A non-JSON poll answer is an error, but the next poll still proceeds with the same
    // registration.
    EXPECT_TRUE(error("feishu_register_poll").starts_with("Feishu registration poll response is not JSON: "))
        << "and the registration stays";
    const std::size_t before = events_named(kStateEvent).size();
    // Within this one call, a LARK tenant brand discards the Feishu credentials and repeats the
    // poll at the Lark host, whose trimmed id and secret are stored; the interval stays at 15.
    ReplyOutcome made = call("feishu_register_poll");
    EXPECT_EQ(made.json, R"({"status":"success","intervalSecs":15,"error":null,)"
                         R"("config":{"appId":"cli_app","targetChatId":"","enabled":true,"pushSummary":true,"hasSecret":true}})");
    EXPECT_EQ(stored_secret(), "app-secret");
    // The begin and five polls went to Feishu, and the seventh request to Lark.
    EXPECT_EQ(hosts_asked(), (std::vector<std::string>{"feishu", "feishu", "feishu", "feishu", "feishu", "feishu", "lark"}));
    // Every poll sends the device code that begin received.
    for (const auto& request : platform.requests_to(kRegistration))
        if (request.body.starts_with("action=poll")) {
            EXPECT_EQ(request.body, "action=poll&device_code=dc-1");
        }
    EXPECT_GT(events_named(kStateEvent).size(), before) << "the bot restarts with the new app";
    await_state("online");

    EXPECT_EQ(call("feishu_register_poll").json, kNoRegistration) << "a second poll stores nothing and restarts nothing";
    // Still seven requests, so the extra poll sent nothing.
    EXPECT_EQ(platform.requests_to(kRegistration).size(), 7u);
}

TEST_F(Registration, TheUsersNoEndsTheRegistration) {
    // access_denied and expired_token end as denied and expired, with expired_token passing on its
    // description. Unknown errors, matched case-sensitively, fail with the error and description
    // joined by a colon. Credentials without a secret still count as pending.
    struct Case {
        FakeJson answer;
        std::string result;
    } cases[] = {
        {{{"error", "access_denied"}}, R"({"status":"denied","intervalSecs":5,"error":null,"config":null})"},
        {{{"error", "expired_token"}, {"error_description", "too late"}},
         R"({"status":"expired","intervalSecs":5,"error":"too late","config":null})"},
        {{{"error", "weird"}, {"error_description", "what"}}, R"({"status":"failed","intervalSecs":5,"error":"weird: what","config":null})"},
        {{{"error", "Slow_Down"}}, R"({"status":"failed","intervalSecs":5,"error":"Slow_Down","config":null})"},
        {{{"client_id", "cli_x"}}, R"({"status":"pending","intervalSecs":5,"error":null,"config":null})"},
    };
    for (const auto& c : cases) {
        // Each round starts a new registration and gets one poll answer, all with status 400.
        script({begun(), polled(c.answer, 400)});
        ok("feishu_register_begin");
        EXPECT_EQ(call("feishu_register_poll").json, c.result) << c.answer.dump();
        // A final status ends the registration, so the next poll finds none.
        if (c.result.find("pending") == std::string::npos) {
            EXPECT_EQ(call("feishu_register_poll").json, kNoRegistration) << c.answer.dump();
        }
    }
    // No case stored a secret.
    EXPECT_FALSE(stored_secret());
}

}  // namespace
}  // namespace quarn::feishu::testing
