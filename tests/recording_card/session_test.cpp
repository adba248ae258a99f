// The card session's start and end: pairing, the first queries, the connection check.

#include "recording_card/card_app.h"

namespace quarn::recording_card::testing {
namespace {

// Expected message when pairing fails after both key attempts.
constexpr const char* kPairingFailed =
    "鉴权失败：厂商码不正确，或固件需要加密 appkey（等待厂商提供算法）/ authentication failed: check the manufacturer code";

class CardSession : public CardApp {
protected:
    // Connects without waiting for the session; the scan is stopped first.
    void connect_quietly(const std::shared_ptr<SimulatedCard>& card) {
        const json::Json device = listed_quietly(card);
        auto outcome = call("recording_card_connect", {{"device", device}});
        ASSERT_TRUE(outcome.ok) << outcome.json;
    }
    // Collects, in order, every disconnect event and every error event, each rendered as its JSON
    // text.
    std::vector<std::string> ends() {
        std::vector<std::string> found;
        for (auto& event : events())
            if ((event["type"] == "connection" && event["connected"] == false) || event["type"] == "error")
                found.push_back(event.dump());
        return found;
    }
    // A session that ends before it is ready is expected to give one disconnect event and then one
    // error carrying the same text.
    static std::vector<std::string> end_before_ready(const std::string& reason) {
        host::Json connection{{"type", "connection"}, {"connected", false}, {"reason", reason}};
        host::Json error{{"type", "error"}, {"message", reason}};
        return {connection.dump(), error.dump()};
    }
    // True only when a link exists and is no longer alive, read under the manager's lock.
    bool link_ended() {
        return manager()->locked([](auto& guarded) { return guarded.link && !guarded.link->alive(); });
    }
};

TEST_F(CardSession, WithoutAManufacturerCodeNothingIsWritten) {
    auto card = add_card();
    connect_quietly(card);
    // Without a code the session ends before any write, and the link is closed.
    ASSERT_TRUE(eventually([&] { return ends().size() == 2; }));
    EXPECT_EQ(ends(), end_before_ready("厂商码未设置，请先输入厂商码 / manufacturer code not set"));
    EXPECT_TRUE(card->writes().empty());
    EXPECT_TRUE(link_ended());
    EXPECT_EQ(state()["connected"], true) << "a session that ends before it is ready leaves the state as it was";
}

TEST_F(CardSession, AWrongCodeGetsTwoKeyRecordsThreeSecondsEach) {
    set_code("000000");
    auto card = add_card();
    connect_quietly(card);
    // The first key record is written; its wait is 3 s, so 2999 ms must not bring the second
    // write.
    ASSERT_TRUE(eventually([&] { return card->writes().size() == 1; }));
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(2999ms);
    EXPECT_EQ(card->writes().size(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return card->writes().size() == 2; }));
    // The second attempt repeats the same key record byte for byte.
    EXPECT_EQ(card->writes()[0], card->writes()[1]);
    ASSERT_TRUE(clock.wait_for_timers(1));
    EXPECT_TRUE(ends().empty());
    // Its 3 s wait expiring ends the session: the card stays unpaired and the host disconnects
    // once.
    clock.advance(3s);
    ASSERT_TRUE(eventually([&] { return ends().size() == 2; }));
    EXPECT_EQ(ends(), end_before_ready(kPairingFailed));
    EXPECT_FALSE(card->paired());
    EXPECT_TRUE(eventually([&] { return card->device()->host_disconnects() == 1; }));
}

TEST_F(CardSession, OtherValuesDuringPairingAreDiscarded) {
    set_code("000000");
    auto card = add_card();
    connect_quietly(card);
    ASSERT_TRUE(eventually([&] { return card->writes().size() == 1; }));
    ASSERT_TRUE(clock.wait_for_timers(1));
    // Two seconds into the first 3 s wait, two values arrive that do not pair.
    clock.advance(2s);
    // A value 11 bytes long does not pair; neither does a message with another word.
    card->send(SimulatedCard::bytes("*DEV#appkey"));
    card->send(SimulatedCard::bytes("*DEV#record#1#0"));
    // Each wait after a value gets a fresh 3 s: the attempt ends 5 s after the write.
    ASSERT_TRUE(clock.wait_for_timers(1));
    clock.advance(2999ms);
    EXPECT_EQ(card->writes().size(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return card->writes().size() == 2; }));
    EXPECT_TRUE(events_of("record").empty()) << "values during pairing are not routed";
    // The reply of the other key form pairs all the same; the unpaired card then answers no query.
    card->send(SimulatedCard::bytes("*DEV#sdkkey#0"));
    // After pairing, the three queries are written one after another, each left unanswered for its
    // 500 ms wait.
    for (std::size_t written = 3; written <= 5; ++written) {
        ASSERT_TRUE(eventually([&] { return card->writes().size() == written; }));
        ASSERT_TRUE(clock.wait_for_timers(1));
        clock.advance(500ms);
    }
    // The session becomes ready even though no query was answered.
    ASSERT_TRUE(wait_for_events("connection", 1));
    EXPECT_EQ(events_of("connection")[0]["connected"], true);
    EXPECT_TRUE(ends().empty());
}

TEST_F(CardSession, ACardThatAnswersNoQueryIsStillReadyAfterOneAndAHalfSeconds) {
    set_code("428617");
    auto card = add_card();
    // Silences all three setup queries.
    for (auto word : {"version", "battery", "memory"}) card->replace_reply(word, std::vector<platform::BleBytes>{});
    connect_quietly(card);
    // Writes are the key record plus one per query: after the first query there are 2, after the
    // third 4; no connection event may appear before the last 500 ms wait ends.
    for (int word = 1; word <= 3; ++word) {
        ASSERT_TRUE(eventually([&] { return card->writes().size() == static_cast<std::size_t>(word) + 1; }));
        ASSERT_TRUE(clock.wait_for_timers(1));
        EXPECT_TRUE(events_of("connection").empty());
        clock.advance(500ms);
    }
    ASSERT_TRUE(wait_for_events("connection", 1));
    // Unanswered queries leave their fields null, yet the state is connected.
    EXPECT_EQ(events_of("connection")[0]["device"]["softwareVersion"], nullptr);
    auto read = state();
    EXPECT_EQ(read["battery"], nullptr);
    EXPECT_EQ(read["memory"], nullptr);
    EXPECT_EQ(read["connected"], true);
}

TEST_F(CardSession, AnswersWithAnotherWordAreRoutedWhileAQueryWaits) {
    set_code("428617");
    auto card = add_card();
    // The version query's reply starts with a record message, which must be routed as a record
    // event and not taken as the answer.
    card->replace_reply("version", std::vector{SimulatedCard::bytes("*DEV#record#1#2#1#0#1500#4#0000000004"),
                                               SimulatedCard::bytes("*DEV#version##3.0")});
    connect_quietly(card);
    ASSERT_TRUE(wait_for_events("connection", 1));
    ASSERT_EQ(events_of("record").size(), 1u);
    EXPECT_EQ(events_of("record")[0].dump(),
              R"({"type":"record","recording":{"status":"recording","mode":"media","durationMs":1500,"fileSn":4,)"
              R"("fileName":"0000000004","sampleRateHz":16000,"channels":1}})");
    auto read = state();
    EXPECT_EQ(read["device"]["softwareVersion"], nullptr);
    EXPECT_EQ(read["device"]["hardwareVersion"], "3.0");
    EXPECT_EQ(read["recording"]["mode"], "media");
}

TEST_F(CardSession, ACardSwitchedOffEndsTheSession) {
    set_code("428617");
    auto card = add_card();
    connect_quietly(card);
    ASSERT_TRUE(wait_for_events("connection", 1));
    card->device()->drop_link();
    ASSERT_TRUE(wait_for_events("connection", 2));
    // A dropped link gives a plain disconnect with reason "session closed" and no error event.
    EXPECT_EQ(events_of("connection")[1].dump(), R"({"type":"connection","connected":false,"reason":"session closed"})");
    EXPECT_TRUE(events_of("error").empty());
    EXPECT_TRUE(link_ended());
    EXPECT_EQ(state()["connected"], false);
}

TEST_F(CardSession, TheConnectionCheckNoticesALinkThatIsGoneEvenWithoutTheStreamsEnd) {
    set_code("428617");
    auto card = add_card();
    connect_quietly(card);
    ASSERT_TRUE(wait_for_events("connection", 1));
    // The link check fails from here on while the link itself stays up.
    card->device()->fail_call(platform::BleCall::is_connected, "org.freedesktop.DBus.Error.UnknownObject");
    ASSERT_TRUE(clock.wait_for_timers(1));
    // The check runs every 2 s, so the session ends only on the next tick.
    clock.advance(1999ms);
    EXPECT_EQ(events_of("connection").size(), 1u);
    clock.advance(1ms);
    ASSERT_TRUE(wait_for_events("connection", 2));
    EXPECT_EQ(events_of("connection")[1]["reason"], "session closed");
}

TEST_F(CardSession, TheProcessLeavingEndsTheSession) {
    set_code("428617");
    auto card = add_card();
    connect_quietly(card);
    ASSERT_TRUE(wait_for_events("connection", 1));
    // Shutting the manager down ends the session and disconnects from the card once.
    manager()->shutdown();
    ASSERT_TRUE(wait_for_events("connection", 2));
    EXPECT_TRUE(eventually([&] { return card->device()->host_disconnects() == 1; }));
}

}  // namespace
}  // namespace quarn::recording_card::testing
