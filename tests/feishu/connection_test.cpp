/*
 * Drives the bot's long connection end to end against the fake open platform through the BotApp
 * fixture. Each test scripts the endpoint's answer and the WebSocket server's frames, enables the
 * bot, then waits for reported states, emitted bot events and the frames the bot sent back. Tests
 * that depend on timing install a ManualClock through ScopedClock, so back-off, ping and
 * stale-part timers move only when the test advances them; those tests stop the sessions before
 * the clock leaves scope. A few tests call the ws helpers directly to pin their edge cases: part
 * assembly, endpoint reading, ping period and query parsing.
 */
#include <gtest/gtest.h>

#include "bot_app.h"
#include "core/clock.h"
#include "feishu/ws.h"

namespace quarn::feishu::testing {
namespace {

using quarn::testing::eventually;
using namespace std::chrono_literals;

using LongConnection = BotApp;

// Wraps ws::encode_frame so that scripted steps carry the same bytes the bot's decoder reads.
std::string encoded(const ws::WsFrame& frame) { return ws::encode_frame(frame); }

// Keeps only the recorded events named kBotEvent, so other events the app records do not disturb
// the counts the tests wait for.
std::vector<SeenEvent> bot_events(const BotApp& app) { return app.events_named(kBotEvent); }

TEST_F(LongConnection, GoesOnlineAcknowledgesEveryDataFrameAndEmitsMessages) {
    const ws::WsFrame event = event_frame(message_event("你好 bot"));
    // One encoded event, then a receive step, so the bot's acknowledgement has a step of the
    // script to arrive in.
    platform.script_connections({WebSocketScript::play({WebSocketStep::binary(encoded(event)), WebSocketStep::receive()})});
    enable();
    await_state("online");
    ASSERT_TRUE(eventually([&] { return bot_events(*this).size() == 1; }));
    const FakeJson received = bot_events(*this)[0].payload;
    EXPECT_EQ(received["text"], "你好 bot");
    // message_event mentions ou_bot by default, which is the open_id in the fake's
    // /open-apis/bot/v3/info answer.
    EXPECT_EQ(received["mentionedBot"], true) << "the bot learnt its own open id";
    EXPECT_EQ(received["messageId"], "om_in_1");
    EXPECT_EQ(received["chatId"], "oc_team");
    ASSERT_TRUE(eventually([&] { return !platform.frames_received().empty(); }));
    // acknowledgement_of copies the frame and appends biz_rt=0 with a {"code":200} payload, so
    // this equality also checks that seq_id, log_id, service and every original header are echoed
    // back.
    EXPECT_EQ(platform.frames_received()[0], acknowledgement_of(event));

    const auto asked = platform.requests_to(kEndpoint);
    ASSERT_EQ(asked.size(), 1u);
    // The fake checks these two body members against the secrets given to add_app, and it does so
    // before any bearer check. So this call works without a tenant token, as the Authorization
    // assertion below confirms.
    EXPECT_EQ(asked[0].body, R"({"AppID":"cli_app","AppSecret":"app-secret"})");
    EXPECT_EQ(asked[0].header("locale"), "zh");
    EXPECT_FALSE(asked[0].header("Authorization"));
    // The upgrade target is the path and query of the URL the endpoint handed out, which here is
    // own_connection_url's default.
    EXPECT_EQ(platform.connections().upgrades().at(0).target, "/ws?device_id=dev-1&service_id=7");
    const auto seen = states();
    // The first reported state is connecting, and online is reached exactly once, so a single
    // connection served the whole test.
    EXPECT_EQ(seen.front(), "connecting");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "online"), 1);
}

TEST_F(LongConnection, PutsPartsTogetherAndLetsOtherFramesPass) {
    const std::string payload = message_event("in three parts", "ou_someone");
    // Splits by byte count, with the last piece taking the remainder: a 100-byte payload gives
    // pieces of 33, 33 and 34 bytes.
    const std::size_t third = payload.size() / 3;
    const std::string pieces[] = {payload.substr(0, third), payload.substr(third, third), payload.substr(2 * third)};
    // A pong-type control frame, sent first to show that such a frame neither ends the connection
    // nor produces a bot event.
    ws::WsFrame control{.service = kServiceId, .method = ws::kControlMethod, .headers = {{"type", "pong"}}};
    ws::WsFrame card = event_frame("{}");
    // The type header, which is first in event_frame, is rewritten to card. This frame is
    // acknowledged (acknowledged[0] below) but emits no bot event, since only two events arrive.
    card.headers[0].value = "card";
    // Parts of m-3 arrive out of order: seq 2 first, then seq 0 twice with the real piece second,
    // then a seq of 3 for a sum of 3. The assembled text "in three parts" shows that a repeated
    // seq is overwritten by the later part and that a seq at or past sum is left out.
    const ws::WsFrame parts[] = {event_frame(pieces[2], "m-3", 3, 2), event_frame("stale copy", "m-3", 3, 0),
                                 event_frame(pieces[0], "m-3", 3, 0), event_frame("ignored", "m-3", 3, 3),
                                 event_frame(pieces[1], "m-3", 3, 1)};
    platform.script_connections({WebSocketScript::play({
        WebSocketStep::binary(encoded(control)),
        WebSocketStep::binary("\xff\xff"),  // undecodable: dropped, the connection goes on
        WebSocketStep::text("not a frame"),
        WebSocketStep::binary(encoded(card)),
        WebSocketStep::binary(encoded(parts[0])),
        WebSocketStep::binary(encoded(parts[1])),
        WebSocketStep::binary(encoded(parts[2])),
        WebSocketStep::binary(encoded(parts[3])),
        WebSocketStep::binary(encoded(parts[4])),
        WebSocketStep::binary(encoded(event_frame(message_event("single"), ""))),
    })});
    enable();
    ASSERT_TRUE(eventually([&] { return bot_events(*this).size() == 2; }));
    EXPECT_EQ(bot_events(*this)[0].payload["text"], "in three parts");
    // This event mentions ou_someone instead of the bot's ou_bot, so mentionedBot is false.
    EXPECT_EQ(bot_events(*this)[0].payload["mentionedBot"], false);
    EXPECT_EQ(bot_events(*this)[1].payload["text"], "single");
    // Every data frame is acknowledged, the control frame is not.
    ASSERT_TRUE(eventually([&] { return platform.frames_received().size() == 7; }));
    const auto acknowledged = platform.frames_received();
    EXPECT_EQ(acknowledged[0], acknowledgement_of(card));
    // Parts are acknowledged as they arrive, before the message is complete: parts[0], which is
    // seq 2, is acknowledged right after the card.
    EXPECT_EQ(acknowledged[1], acknowledgement_of(parts[0]));
    const auto seen = states();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "online"), 1) << "still the first connection";
}

TEST_F(LongConnection, AssemblingKeepsFewAndYoungPayloads) {
    core::ManualClock manual;
    core::ScopedClock scoped(manual);
    ws::PartBuffer buffer;
    EXPECT_FALSE(ws::assemble_parts(buffer, "huge", ws::kMaxParts + 1, 0, "x")) << "no slots for a peer's count";
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(ws::assemble_parts(buffer, "none", 0, 0, ""), "") << "sum 0 is one slot; an empty part fills it";
    // An incomplete two-part payload, which the clock then ages by the full kPartsKeptFor; the
    // assertions below require it to be gone.
    ws::assemble_parts(buffer, "old", 2, 0, "a");
    manual.advance(ws::kPartsKeptFor);
    // Adds kMaxPendingPayloads + 5 incomplete payloads named 0, 1, 2 and so on, 1 ms apart so each
    // is younger than the one before. The buffer stays at kMaxPendingPayloads and gives up its
    // oldest entries first.
    for (std::size_t i = 0; i < ws::kMaxPendingPayloads + 5; ++i) {
        ws::assemble_parts(buffer, std::to_string(i), 2, 0, "p");
        manual.advance(1ms);
    }
    EXPECT_EQ(buffer.size(), ws::kMaxPendingPayloads);
    EXPECT_FALSE(buffer.contains("old"));
    EXPECT_FALSE(buffer.contains("0")) << "the oldest gave way";
    // Payload 68 was kept from the loop with sum 2 and part 0 "p". Part 1 arrives claiming a sum
    // of 5 and still completes it as "pq".
    EXPECT_EQ(ws::assemble_parts(buffer, "68", 5, 1, "q"), "pq") << "the first part fixed the count";
}

TEST_F(LongConnection, EndpointAnswersAreReadAsThePlatformWrites) {
    struct Case {
        FakeJson answer;
        std::string expected;  // the url, interval and service, or the error
    } cases[] = {
        {{{"data", {{"URL", "wss://x/ws?a=1&service_id=-5"}}}}, "wss://x/ws?a=1&service_id=-5 30 -5"},
        {{{"data", {{"URL", "wss://x?service_id=+7"}, {"ClientConfig", {{"PingInterval", 2}}}}}}, "wss://x?service_id=+7 2 7"},
        {{{"data", {{"URL", "wss://x?service_id=1"}, {"ClientConfig", {{"PingInterval", -3}}}}}}, "wss://x?service_id=1 30 1"},
        {{{"data", {{"URL", "wss://x?service_id=1"}, {"ClientConfig", {{"PingInterval", "9"}}}}}}, "wss://x?service_id=1 30 1"},
        {{{"code", 0}}, "Feishu WS endpoint response missing data"},
        {{{"data", {{"url", "wss://x?service_id=1"}}}}, "Feishu WS endpoint response missing URL"},
        {{{"data", {{"URL", "wss://x/ws"}}}}, "Feishu WS endpoint URL missing service_id"},
        {{{"data", {{"URL", "wss://x/ws?service_id"}}}}, "Feishu WS endpoint URL missing service_id"},
        {{{"data", {{"URL", "wss://x/ws?service_id=2147483648"}}}}, "Feishu WS endpoint URL missing service_id"},
        {{{"data", {{"URL", "wss://x/ws?service_id=7x"}}}}, "Feishu WS endpoint URL missing service_id"},
    };
    // Each answer goes through a dump and a parse, so read_endpoint sees the bot's own Json type
    // instead of FakeJson. The ping interval falls back to 30 when it is absent, negative or not a
    // number. service_id must be a whole signed 32-bit number: -5 and +7 pass, while 2147483648,
    // 7x and a bare key fail.
    for (const auto& c : cases) {
        auto info = ws::read_endpoint(Json::parse(c.answer.dump()));
        const std::string got =
            info ? fmt::format("{} {} {}", info->url, info->ping_interval_secs, info->service_id) : info.error();
        EXPECT_EQ(got, c.expected) << c.answer.dump();
    }
    // The ping period clamps the interval into 5 to 300 seconds: 0 and 2 rise to 5, 6 and 300 stay
    // as they are, and 1000 falls to 300.
    for (auto [interval, period] : {std::pair{0, 5}, {2, 5}, {6, 6}, {300, 300}, {1000, 300}})
        EXPECT_EQ(ws::ping_period_secs(interval), static_cast<std::uint64_t>(period));
    // query_param returns the first occurrence, here the empty b=, and matches keys
    // case-sensitively, so asking for a does not find A.
    EXPECT_EQ(ws::query_param("wss://x/?a=1&b=&b=2", "b"), "");
    EXPECT_EQ(ws::query_param("wss://x/?A=1", "a"), std::nullopt);
}

TEST_F(LongConnection, ThePlatformsRefusalsAreFinal) {
    // A nonzero Handshake-Status rejects the connection, and Handshake-Msg gives the error its
    // words.
    ws::WsFrame refused{.service = kServiceId, .headers = {{"Handshake-Status", "1"}, {"Handshake-Msg", "app not found"}}};
    // The lowercase header name still counts, because header lookup ignores ASCII case. Without a
    // message, the error falls back to "handshake rejected".
    ws::WsFrame refused_quietly{.service = kServiceId, .headers = {{"handshake-status", "2"}}};
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"514", [&] { platform.answer(kEndpoint, FakeOpenPlatform::json(200, {{"code", 514}, {"msg", "too many"}})); },
         "Feishu WS endpoint failed: code=514, msg=too many"},
        {"403", [&] { platform.answer(kEndpoint, FakeOpenPlatform::json(200, {{"code", 403}, {"msg", "forbidden"}})); },
         "Feishu WS endpoint failed: code=403, msg=forbidden"},
        {"handshake", [&] { platform.script_connections({WebSocketScript::play({WebSocketStep::binary(encoded(refused))})}); },
         "Feishu handshake failed: app not found (status 1)"},
        {"handshake without words",
         [&] { platform.script_connections({WebSocketScript::play({WebSocketStep::binary(encoded(refused_quietly))})}); },
         "Feishu handshake failed: handshake rejected (status 2)"},
    };
    // Each case arranges one refusal, enables the bot, and expects the error state after exactly
    // one more endpoint request. It then restores a working endpoint and empty scripts, so the
    // next case starts from a platform that would accept it.
    for (const auto& c : cases) {
        c.arrange();
        const std::size_t asked = platform.requests_to(kEndpoint).size();
        enable();
        EXPECT_EQ(await_state("error")["error"], c.error) << c.name;
        EXPECT_EQ(platform.requests_to(kEndpoint).size(), asked + 1) << c.name << ": no second try";
        // The restoring answer skips the app check and reads connection_url on every call. It is
        // needed because the 514 and 403 cases left a failing answer on the endpoint.
        platform.answer(kEndpoint, [this](const RecordedRequest&) {
            return FakeOpenPlatform::json(200, {{"code", 0}, {"data", {{"URL", platform.connection_url()}}}});
        });
        platform.script_connections({});
    }
}

TEST_F(LongConnection, ReconnectsWithAGrowingBackOff) {
    // At .999999999 s past a second, every wait is the whole back-off.
    core::ManualClock manual(core::WallTime(std::chrono::seconds(1'800'000'000) + std::chrono::nanoseconds(999'999'999)));
    core::ScopedClock scoped(manual);
    platform.answer(kEndpoint, FakeOpenPlatform::json(200, {{"code", 1}, {"msg", "busy"}}));
    enable();
    await_state("reconnecting");
    // Attempt n waits 2^(n-1) seconds, capped at 32, so attempts 1 to 7 wait 1, 2, 4, 8, 16, 32
    // and 32 seconds.
    for (std::size_t attempt = 1; attempt <= 7; ++attempt) {
        const std::chrono::seconds wait{std::min<std::size_t>(std::size_t{1} << (attempt - 1), 32)};
        ASSERT_TRUE(eventually([&] { return platform.requests_to(kEndpoint).size() == attempt; }));
        ASSERT_TRUE(manual.wait_for_timers(1));
        // One second short of the wait, the timer must still be pending, and the last second fires
        // it. Together with the next request appearing, this pins the wait to the whole back-off.
        manual.advance(wait - 1s);
        EXPECT_EQ(manual.pending_timers(), 1u) << "attempt " << attempt << " waits " << wait.count() << " s";
        manual.advance(1s);
    }
    ASSERT_TRUE(eventually([&] { return platform.requests_to(kEndpoint).size() == 8; }));
    // Code 1 keeps the bot reconnecting, unlike the 514 and 403 answers, which end in the error
    // state.
    for (const auto& state : states()) EXPECT_NE(state, "error");
    EXPECT_TRUE(handle()->stop_sessions(10s)) << "before the manual clock goes";
}

TEST_F(LongConnection, PingsOnItsPeriodAndGivesUpOnASilentPlatform) {
    core::ManualClock manual;
    core::ScopedClock scoped(manual);
    // An announced interval of 6 gives a 6 s ping period, since ping_period_secs leaves 6 as it
    // is.
    platform.set_ping_interval(6);
    enable();
    await_state("online");
    ASSERT_TRUE(manual.wait_for_timers(2));  // the loop's wait and the idle writer's
    manual.advance(6s);
    ASSERT_TRUE(eventually([&] { return platform.frames_received().size() == 1; }));
    EXPECT_EQ(platform.frames_received()[0],
              (ws::WsFrame{.service = kServiceId, .method = ws::kControlMethod, .headers = {{"type", "ping"}}}));
    ASSERT_TRUE(manual.wait_for_timers(2));  // both waiting again
    // After 84 more seconds, 90 in all since going online, the bot has given up on this connection
    // and reports reconnecting.
    manual.advance(84s);
    await_state("reconnecting");
    // The only timer left is the 1 s back-off; once it fires, the bot dials a second upgrade and
    // comes online again.
    ASSERT_TRUE(manual.wait_for_timers(1));
    manual.advance(1s);
    ASSERT_TRUE(eventually([&] { return platform.connections().upgrades().size() == 2; }));
    await_state("online");
    EXPECT_TRUE(handle()->stop_sessions(10s)) << "before the manual clock goes";
}

class StalledDial : public BotApp {
public:
    FeishuServices services() override {
        FeishuServices made = BotApp::services();
        // A short connect timeout, so a dial to the stalling server fails well within
        // await_state's 5 s.
        made.connect_timeout = 300ms;
        return made;
    }
    // Never answers. Its certificate is issued by the same test CA for loopback, so the stall is
    // what makes the dial fail, not the certificate.
    quarn::testing::ScriptedHttpServer black_hole{[](const RecordedRequest&) { return HttpReply::stall(); },
                                                  ca.issue_for_loopback()};
};

TEST_F(StalledDial, ARefusedOrStalledDialIsRetried) {
    // The first upgrade is refused with HTTP 403. Unlike an endpoint failure this leads to
    // reconnecting, with exactly one upgrade seen.
    platform.script_connections({WebSocketScript::refuse(403, "no")});
    enable();
    await_state("reconnecting");
    EXPECT_EQ(platform.connections().upgrades().size(), 1u);

    // Stopping and starting again makes the next endpoint request hand out the URL set below.
    ok("feishu_bot_stop");
    std::string url = black_hole.url("/ws?service_id=7");
    // Turns the five-character https scheme into wss, keeping the :// and everything after it.
    url.replace(0, 5, "wss");
    platform.set_connection_url(url);
    ok("feishu_bot_start");
    ASSERT_TRUE(eventually([&] { return !black_hole.requests().empty(); }));
    await_state("reconnecting", 5s);
}

TEST_F(LongConnection, AStopEndsTheConnectionAndNothingArrivesAfterIt) {
    // The late event sits behind a receive step; the assertions below require that no bot event
    // and no binary frame from the bot follow the stop.
    platform.script_connections({WebSocketScript::play(
        {WebSocketStep::receive(), WebSocketStep::binary(encoded(event_frame(message_event("too late"))))})});
    enable();
    await_state("online");
    EXPECT_EQ(ok("feishu_bot_stop")["state"], "disabled");
    ASSERT_TRUE(eventually([&] { return platform.connections().open_connections() == 0; }));
    EXPECT_TRUE(bot_events(*this).empty());
    EXPECT_EQ(states().back(), "disabled");
    const auto received = platform.connections().received();
    // Any binary message from the bot would be a frame such as an acknowledgement, so none may
    // appear at all.
    EXPECT_TRUE(std::none_of(received.begin(), received.end(), [](const auto& message) { return message.binary; }))
        << "no acknowledgement after the stop";
}

TEST_F(LongConnection, ASecondSaveReplacesTheSession) {
    enable();
    // Each enable raises the handle's generation by one, and the newer session replaces the first.
    const std::uint64_t first = handle()->generation();
    enable();
    EXPECT_EQ(handle()->generation(), first + 1);
    await_state("online");
    ASSERT_TRUE(eventually([&] { return platform.connections().open_connections() == 1; }))
        << "the first session's connection, if it came up, was closed";
    EXPECT_EQ(states().back(), "online");
}

}  // namespace
}  // namespace quarn::feishu::testing
