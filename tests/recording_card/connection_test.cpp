// Connecting to the simulated card and disconnecting, with the GATT set-up's faults and time-outs.

#include "recording_card/card_app.h"
#include "store/store.h"

namespace quarn::recording_card::testing {
namespace {

// Every test starts with the manufacturer code 428617 set; the appkey text that the host writes to
// the card carries it.
class CardConnection : public CardApp {
protected:
    void SetUp() override { set_code("428617"); }
};

TEST_F(CardConnection, ConnectsPairsAndRemembersTheCard) {
    auto card = add_card();
    scan();
    // The card must first be listed by a scan pass, because connect accepts only a discovered
    // device.
    auto outcome = call("recording_card_connect", {{"device", discovered(card)}});
    ASSERT_TRUE(outcome.ok) << outcome.json;
    auto snapshot = json::Json::parse(outcome.json);
    EXPECT_EQ(snapshot["savedDevice"], (json::Json{{"id", "C4:7F:51:0A:3E:21"}, {"name", "QuarnCard-3E21"}}));
    // The scan started by scan() keeps running through the connect.
    EXPECT_EQ(snapshot["scanning"], true) << "connecting does not stop the scan";
    auto connected = events_of("connected");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].dump(), R"({"type":"connected","deviceId":"C4:7F:51:0A:3E:21"})");

    // The ready event comes after the connect has answered, so the test waits for it.
    ASSERT_TRUE(wait_for_events("connection", 1));
    auto ready = events_of("connection")[0];
    EXPECT_EQ(ready.dump(),
              R"({"type":"connection","connected":true,"device":{"id":"C4:7F:51:0A:3E:21","name":"QuarnCard-3E21",)"
              R"("mac":"C4:7F:51:0A:3E:21","protocolVersion":24,"sku":"A1","softwareVersion":"1.4.2","hardwareVersion":"2.1"}})");
    EXPECT_TRUE(card->paired());
    // The first four writes, in order: the appkey with the code padded by ten NUL bytes, then the
    // version, battery and memory queries.
    EXPECT_EQ(card->written_texts(),
              (std::vector<std::string>{std::string("*APP#appkey#428617") + std::string(10, '\0'), "*APP#version#",
                                        "*APP#battery#", "*APP#memory#"}));
    // The battery, memory and software version shown here come from the card's answers to those
    // queries.
    auto read = state();
    EXPECT_EQ(read["connected"], true);
    EXPECT_EQ(read["battery"], (json::Json{{"left", 80}, {"main", 100}, {"right", 75}}));
    EXPECT_EQ(read["memory"], (json::Json{{"freeKb", 3145728}, {"totalKb", 4194304}}));
    EXPECT_EQ(read["device"]["softwareVersion"], "1.4.2");

    auto record = local_store::find_record(app.paths(), kCollection, "device");
    // Both the lookup and the stored record must be present.
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((**record)["name"], "QuarnCard-3E21");
    EXPECT_EQ((**record)["deviceId"], "C4:7F:51:0A:3E:21");
}

TEST_F(CardConnection, TheSavedCardKeepsItsRealIdAfterARestart) {
    auto card = add_card();
    connect(card);
    // A second manager reads what the first one stored, as a restarted Quarn does.
    RecordingCardManager restarted(CardEnvironment{central, &credentials});
    load_settings(app, restarted);
    // locked runs the lambda under the manager's lock and returns its result.
    auto saved = restarted.locked([](auto& guarded) { return guarded.saved_device; });
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->id, "C4:7F:51:0A:3E:21");
    EXPECT_EQ(saved->name, "QuarnCard-3E21");
}

TEST_F(CardConnection, ACardNotInTheScanResultsIsRefused) {
    auto card = add_card();
    // A well-formed device for an address the poller has never listed.
    const json::Json device{{"id", "C4:7F:51:0A:3E:21"}, {"name", "QuarnCard-3E21"}, {"deviceCode", "QRC"},
                            {"protocolVersion", 24}, {"hasStorage", true}, {"hasMeetingRecording", true}};
    EXPECT_EQ(error("recording_card_connect", {{"device", device}}),
              "设备不在扫描结果中，请重新扫描 / device not in scan results");
    // Right after a new scan start the earlier list is gone until the poller sees the card again.
    scan();
    ASSERT_TRUE(call("recording_card_scan_stop").ok);
    end_poller();
    ASSERT_TRUE(call("recording_card_scan_start").ok);
    EXPECT_EQ(error("recording_card_connect", {{"device", device}}),
              "设备不在扫描结果中，请重新扫描 / device not in scan results");
    EXPECT_TRUE(events_of("connected").empty());
    EXPECT_EQ(state()["savedDevice"], nullptr);
    // The refusal comes before any link is attempted.
    EXPECT_EQ(card->device()->connects(), 0u);
}

TEST_F(CardConnection, AMalformedDeviceArgumentNamesTheRecord) {
    auto outcome = call("recording_card_connect", {{"device", 5}});
    // The decode error names the argument, the command and what failed to parse.
    EXPECT_EQ(outcome.json, shell::testing::error_json("invalid args `device` for command `recording_card_connect`: "
                                                       "invalid type: integer `5`, expected struct DiscoveredDevice"));
    outcome = call("recording_card_connect", {{"device", {{"id", 5}}}});
    EXPECT_EQ(outcome.json, shell::testing::error_json("invalid args `device` for command `recording_card_connect`: "
                                                       "invalid type: integer `5`, expected a string"));
    outcome = call("recording_card_connect", {{"device", {{"id", "x"}, {"name", "y"}}}});
    EXPECT_FALSE(outcome.ok);
    // Once id and name parse, the first missing field is named.
    EXPECT_NE(outcome.json.find("missing field `deviceCode`"), std::string::npos) << outcome.json;
}

TEST_F(CardConnection, TheArrayFormAndExtraKeysAreAccepted) {
    auto card = add_card();
    scan();
    json::Json listed = discovered(card);
    // The positions follow the object's field order, with null for rssi and sku.
    json::Json as_array = json::Json::array({listed["id"], listed["name"], nullptr, listed["deviceCode"],
                                             listed["protocolVersion"], nullptr, true, true});
    auto outcome = call("recording_card_connect", {{"device", as_array}});
    EXPECT_TRUE(outcome.ok) << outcome.json;
    ASSERT_TRUE(call("recording_card_disconnect").ok);
    listed["extra"] = "ignored";
    listed.erase("rssi");
    // The test waits until the central has let the card go before connecting again.
    ASSERT_TRUE(eventually([&] { return card->device()->host_disconnects() == 1; }));
    // An unknown key is ignored, and a missing rssi is accepted.
    outcome = call("recording_card_connect", {{"device", listed}});
    EXPECT_TRUE(outcome.ok) << outcome.json;
}

TEST_F(CardConnection, ASecondConnectWhileConnectedIsRefused) {
    auto card = add_card();
    connect(card);
    // The refusal leaves the session up and sends no second connected event.
    EXPECT_EQ(error("recording_card_connect", {{"device", discovered(card)}}), "已连接设备，请先断开 / already connected");
    EXPECT_EQ(state()["connected"], true);
    EXPECT_EQ(events_of("connected").size(), 1u);
}

TEST_F(CardConnection, AConnectAfterTheSessionEndedReplacesTheLink) {
    auto card = add_card();
    connect(card);
    // The card ends the link from its side. The manager keeps holding it, but it is no longer
    // alive.
    card->device()->drop_link();
    ASSERT_TRUE(eventually([&] { return manager()->locked([](auto& g) { return g.link && !g.link->alive(); }); }));
    // The dead link does not count as connected, so this connect goes ahead and replaces it.
    auto outcome = call("recording_card_connect", {{"device", discovered(card)}});
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_TRUE(json::Json::parse(outcome.json)["connected"]);
    EXPECT_EQ(events_of("connected").size(), 2u);
}

TEST_F(CardConnection, TheCardsCharacteristicsMayLieInAnotherService) {
    SimulatedCardOptions options;
    // In the split layout the characteristics lie outside the card's main service.
    options.gatt = SimulatedCardOptions::Gatt::split;
    auto card = add_card(options);
    connect(card);
    EXPECT_TRUE(card->paired());
}

TEST_F(CardConnection, MissingServiceOrCharacteristicsAreNamed) {
    struct Row {
        SimulatedCardOptions::Gatt gatt;
        std::string text;
    };
    const Row rows[] = {
        {SimulatedCardOptions::Gatt::no_card_service, "设备缺少录音卡主服务 / device missing recording card primary service"},
        {SimulatedCardOptions::Gatt::no_write, "设备缺少写特征 / device missing write characteristic"},
        {SimulatedCardOptions::Gatt::no_notify, "设备缺少通知特征 / device missing notify characteristic"},
    };
    std::vector<std::shared_ptr<SimulatedCard>> cards;
    for (const auto& row : rows) {
        SimulatedCardOptions options;
        options.gatt = row.gatt;
        // The last address byte becomes 0, 1 and 2, so the three cards do not share an address.
        options.address[5] = static_cast<std::uint8_t>(cards.size());
        cards.push_back(add_card(options));
    }
    scan();
    // Each connect fails during set-up with the text for the missing piece.
    for (std::size_t i = 0; i < cards.size(); ++i)
        EXPECT_EQ(error("recording_card_connect", {{"device", discovered(cards[i])}}), rows[i].text);
    EXPECT_TRUE(events_of("connected").empty());
    EXPECT_EQ(state()["savedDevice"], nullptr);
}

TEST_F(CardConnection, FailuresOfTheCentralCarryItsText) {
    auto card = add_card();
    scan();
    const json::Json device = discovered(card);
    struct Row {
        platform::BleCall call;
        std::string text;
    };
    const Row rows[] = {
        {platform::BleCall::connect, "连接失败 / connect failed: le-connection-abort-by-local"},
        {platform::BleCall::discover_services, "service discovery failed: le-connection-abort-by-local"},
        {platform::BleCall::subscribe, "subscribe failed: le-connection-abort-by-local"},
    };
    for (const auto& row : rows) {
        // The fault is injected at one step of the connect; the text's prefix shows which step
        // failed.
        card->device()->fail_call(row.call, "le-connection-abort-by-local");
        EXPECT_EQ(error("recording_card_connect", {{"device", device}}), row.text);
        // The fault is cleared so that the next row fails only at its own step.
        card->device()->fail_call(row.call, std::nullopt);
    }
    // A failed lookup on the adapter is reported before any call to the card.
    adapter->fail_lookup("no such object");
    EXPECT_EQ(error("recording_card_connect", {{"device", device}}), "device lookup failed: no such object");
    adapter->fail_lookup(std::nullopt);
    EXPECT_TRUE(events_of("connected").empty());
    EXPECT_EQ(state()["savedDevice"], nullptr);
    // None of the failures leaves a connection or a saved card behind.
    EXPECT_EQ(state()["connected"], false);
}

TEST_F(CardConnection, ACardThatNeverAnswersEndsInATimeOut) {
    auto card = add_card();
    scan();
    const json::Json device = discovered(card);
    struct Row {
        platform::BleCall call;
        std::chrono::seconds limit;
        std::string text;
    };
    // Each step has its own limit: 20 s for connect, 15 s for service discovery and 10 s for
    // subscribe.
    const Row rows[] = {
        {platform::BleCall::connect, 20s, "连接失败 / connect failed: timed out after 20 s"},
        {platform::BleCall::discover_services, 15s, "service discovery failed: timed out after 15 s"},
        {platform::BleCall::subscribe, 10s, "subscribe failed: timed out after 10 s"},
    };
    for (const auto& row : rows) {
        card->device()->hang_call(row.call, true);
        auto pending = start_call("recording_card_connect", {{"device", device}});
        // The poller's timer and the hanging call's.
        ASSERT_TRUE(clock.wait_for_timers(2));
        // One second short of the limit, the call must still be waiting; the 50 ms is real time.
        clock.advance(row.limit - 1s);
        EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout) << "still waiting before the limit";
        // The last second reaches the limit and the call fails.
        clock.advance(1s);
        auto outcome = shell::testing::wait_for(pending);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.json, shell::testing::error_json(row.text));
        card->device()->hang_call(row.call, false);
        // Only the poller's timer may remain before the next row hangs another step.
        ASSERT_TRUE(clock.wait_for_timers(1));
    }
    EXPECT_TRUE(events_of("connected").empty());
}

TEST_F(CardConnection, WithoutManufacturerDataAtConnectTimeTheGivenVersionHolds) {
    SimulatedCardOptions options;
    options.protocol_version = 20;
    auto card = add_card(options);
    scan();
    json::Json device = discovered(card);
    // With the properties hidden at connect time, no manufacturer data can be read again, so the
    // version given in the argument is used.
    card->device()->hide_properties(true);
    device["protocolVersion"] = 20;
    auto outcome = call("recording_card_connect", {{"device", device}});
    ASSERT_TRUE(outcome.ok) << outcome.json;
    auto snapshot = json::Json::parse(outcome.json);
    EXPECT_EQ(snapshot["device"]["protocolVersion"], 20);
    // With version 20 there is no sku.
    EXPECT_EQ(snapshot["device"]["sku"], nullptr);
    ASSERT_TRUE(wait_for_events("connection", 1));
    EXPECT_TRUE(card->paired()) << "the sdk key form of version 20";
    // At version 20 the key goes out in the sdkkey form, ending in '#' with no padding.
    EXPECT_EQ(card->written_texts().front(), "*APP#sdkkey#428617#");
}

TEST_F(CardConnection, DisconnectDropsTheLinkAndTheCentralLetsTheCardGo) {
    auto card = add_card();
    connect(card);
    auto outcome = call("recording_card_disconnect");
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.json, "null");
    // The command's event and the ending session's, in either order.
    ASSERT_TRUE(wait_for_events("connection", 3));
    // Only the two ending events are kept and sorted, because they may arrive in either order.
    std::vector<std::string> ends;
    for (auto& event : events_of("connection"))
        if (event["connected"] == false) ends.push_back(event.dump());
    std::ranges::sort(ends);
    EXPECT_EQ(ends, (std::vector<std::string>{R"({"type":"connection","connected":false,"reason":"disconnected by user"})",
                                              R"({"type":"connection","connected":false,"reason":"session closed"})"}));
    // The central counts a disconnect from the host once the last handle to the card is gone.
    EXPECT_TRUE(eventually([&] { return card->device()->host_disconnects() == 1; })) << "the last handle went";
    auto read = state();
    EXPECT_EQ(read["connected"], false);
    // The live device is cleared, while savedDevice keeps the card.
    EXPECT_EQ(read["device"], nullptr);
    EXPECT_EQ(read["savedDevice"]["name"], "QuarnCard-3E21") << "the saved card stays";
}

TEST_F(CardConnection, DisconnectWithoutACardStillAnnouncesIt) {
    auto outcome = call("recording_card_disconnect");
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.json, "null");
    // Exactly one ending event is sent even though no session existed.
    ASSERT_EQ(events_of("connection").size(), 1u);
    EXPECT_EQ(events_of("connection")[0].dump(),
              R"({"type":"connection","connected":false,"reason":"disconnected by user"})");
}

}  // namespace
}  // namespace quarn::recording_card::testing
