/*
 * Drives the Feishu bot's lifecycle through the app's commands and a fake platform. Start needs an
 * app id and a stored secret. A started session publishes its state changes as events. Saving the
 * config turns a running bot on or off, and an enabled config starts the bot at launch. Each test
 * checks the command answers, the published state events and the requests the fake platform
 * received. The StartAtLaunch fixtures write the config and plant the secret before BotApp::SetUp,
 * so what is checked is the state the app reaches on its own at launch.
 */
#include <gtest/gtest.h>

#include "bot_app.h"

namespace quarn::feishu::testing {
namespace {

using quarn::testing::eventually;
using namespace std::chrono_literals;

using BotLifecycle = BotApp;

// Start is refused as not configured in two cases: when no config exists, and when the config has
// an id but no secret. The generic bot_start with channel "feishu" gives the same refusal. The
// channel name is matched by exact case, so "Feishu" is an unknown channel.
TEST_F(BotLifecycle, StartNeedsAnAppIdAndASecret) {
    EXPECT_EQ(error("feishu_bot_start"), kNotConfigured);
    write_config_file(R"({"appId":"cli_app","enabled":true})");
    EXPECT_EQ(error("feishu_bot_start"), kNotConfigured);
    EXPECT_EQ(error("bot_start", {{"channel", "feishu"}}), kNotConfigured);
    EXPECT_EQ(error("bot_start", {{"channel", "Feishu"}}), "Unknown bot channel: Feishu");
    EXPECT_TRUE(events().empty()) << "the status is left as it was";
    EXPECT_TRUE(platform.requests().empty());
}

TEST_F(BotLifecycle, AStartedBotThatIsNotEnabledEndsDisabled) {
    configure();
    // Counting the state events published before the start lets the check below require exactly
    // two more from this start.
    const std::size_t before = events_named(kStateEvent).size();
    // The answer is the state right after the session started, which may have ended already.
    const FakeJson started = ok("feishu_bot_start")["state"];
    EXPECT_TRUE(started == "connecting" || started == "disabled") << started;
    await_state("disabled");
    EXPECT_EQ(events_named(kStateEvent).size(), before + 2) << "connecting, then disabled";
    // A session that ends disabled never contacts the endpoint.
    EXPECT_TRUE(platform.requests_to(kEndpoint).empty());
    // The generic answer, keys in order; the session may have ended already.
    const std::string answer = call("bot_start", {{"channel", "feishu"}}).json;
    EXPECT_TRUE(answer.starts_with(R"({"error":null,"reason":null,"state":"connecting")") ||
                answer.starts_with(R"({"error":null,"reason":null,"state":"disabled")"))
        << answer;
}

TEST_F(BotLifecycle, ABlankSecretIsAcceptedByStartAndRefusedByTheSession) {
    write_config_file(R"({"appId":"cli_app","enabled":true})");
    // The planted secret is only spaces. Start accepts it, and the session then fails with
    // kMissingSecret.
    credentials->plant(std::string(secrets::kFeishuAppSecretAccount), "   ");
    // The answer is the state right after the session started, which may have ended already.
    const FakeJson started = ok("feishu_bot_start")["state"];
    EXPECT_TRUE(started == "connecting" || started == "error") << started;
    EXPECT_EQ(await_state("error")["error"], kMissingSecret);
}

TEST_F(BotLifecycle, AWrongSecretKeepsTheBotTrying) {
    // With the wrong secret the endpoint is asked exactly once and the bot moves to reconnecting.
    // No state published along the way is online.
    enable("cli_app", "wrong-secret");
    await_state("reconnecting");
    EXPECT_EQ(platform.requests_to(kEndpoint).size(), 1u);
    for (const auto& state : states()) EXPECT_NE(state, "online");
}

TEST_F(BotLifecycle, SavingDecidesWhetherTheBotRuns) {
    enable();
    await_state("online");
    // Saving with enabled false stops a running bot: the state becomes disabled with a null
    // reason, and the fake platform's open connections drop to zero.
    FakeJson saved = ok("feishu_config_save", {{"config", {{"appId", "cli_app"}, {"enabled", false}}}});
    EXPECT_EQ(saved["enabled"], false);
    EXPECT_EQ(await_state("disabled")["reason"], nullptr);
    ASSERT_TRUE(eventually([&] { return platform.connections().open_connections() == 0; }));

    // After a reset, saving enabled true without a secret answers hasSecret false, and the last
    // published state is still disabled.
    ok("feishu_config_reset");
    FakeJson without_secret = ok("feishu_config_save", {{"config", {{"appId", "cli_app"}, {"enabled", true}}}});
    EXPECT_EQ(without_secret["hasSecret"], false);
    EXPECT_EQ(states().back(), "disabled");
}

TEST_F(BotLifecycle, ABotInfoFailureDoesNotKeepTheBotOffline) {
    // The bot-info lookup answers 500 while the WebSocket delivers one message event. The bot
    // still goes online and the message is published once as a bot event.
    platform.answer("GET /open-apis/bot/v3/info", HttpReply::status_only(500, "down"));
    platform.script_connections({WebSocketScript::play({WebSocketStep::binary(ws::encode_frame(event_frame(message_event("hi", "ou_x")))), WebSocketStep::receive()})});
    enable();
    await_state("online");
    ASSERT_TRUE(eventually([&] { return events_named(kBotEvent).size() == 1; }));
    EXPECT_EQ(events_named(kBotEvent)[0].payload["mentionedBot"], true) << "without its own id, any mention may be the bot";
}

class StartAtLaunch : public BotApp {
public:
    void SetUp() override {
        // The app id is written with spaces around it. The launch test expects it trimmed to
        // "cli_app" in the body sent to the endpoint.
        write_config_file(R"({"appId":" cli_app ","enabled":true})");
        if (with_secret) credentials->plant(std::string(secrets::kFeishuAppSecretAccount), "app-secret");
        // The config and secret are written before BotApp::SetUp runs, so the app finds them when
        // it launches.
        BotApp::SetUp();
    }
    // A subclass sets this false in its constructor, which runs before SetUp, to launch with no
    // planted secret.
    bool with_secret = true;
};

TEST_F(StartAtLaunch, AnEnabledBotGoesOnlineAtLaunch) {
    await_state("online");
    EXPECT_EQ(platform.requests_to(kEndpoint).at(0).body, R"({"AppID":"cli_app","AppSecret":"app-secret"})");
}

class StartAtLaunchWithoutSecret : public StartAtLaunch {
public:
    StartAtLaunchWithoutSecret() { with_secret = false; }
};

TEST_F(StartAtLaunchWithoutSecret, StaysDisabledAndPublishesNothing) {
    // Without a secret the launch leaves the state at disabled, publishes no event, and sends the
    // platform no request.
    EXPECT_EQ(ok("feishu_state")["state"], "disabled");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(platform.requests().empty());
}

}  // namespace
}  // namespace quarn::feishu::testing
