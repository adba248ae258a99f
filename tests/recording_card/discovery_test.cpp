// Scanning for cards against the simulated central, the poller's passes on virtual time.

#include "recording_card/card_app.h"
#include "recording_card/discovery.h"

namespace quarn::recording_card::testing {
namespace {

// Unlike the connection tests, no manufacturer code is set here.
class CardDiscovery : public CardApp {};

TEST_F(CardDiscovery, NoAdapterAnswersAtOnce) {
    // With the only adapter removed, every call that needs one fails at once, and no poller
    // starts.
    central->remove_adapter("hci0");
    const std::string no_adapter = "没有可用的蓝牙适配器 / No Bluetooth adapter available";
    EXPECT_EQ(error("recording_card_scan_start"), no_adapter);
    const json::Json device{{"id", "C4:7F:51:0A:3E:21"}, {"name", "x"}, {"deviceCode", "QRC"}, {"protocolVersion", 24},
                            {"hasStorage", true}, {"hasMeetingRecording", true}};
    EXPECT_EQ(error("recording_card_connect", {{"device", device}}), no_adapter);
    // Stop and disconnect still answer null without an adapter.
    EXPECT_EQ(value("recording_card_scan_stop"), nullptr);
    EXPECT_EQ(value("recording_card_disconnect"), nullptr);
    auto read = state();
    EXPECT_EQ(read["bluetoothReady"], false);
    EXPECT_EQ(read["bluetoothError"], nullptr);
    EXPECT_EQ(clock.pending_timers(), 0u) << "nothing waits";

    // A failure to list adapters gives a different text that carries the central's message.
    central->fail_adapters("org.bluez is not on the bus");
    EXPECT_EQ(error("recording_card_scan_start"), "没有可用蓝牙适配器 / no bluetooth adapters: org.bluez is not on the bus");
}

TEST_F(CardDiscovery, AScanStartsOnceAndAnnouncesEachCardOnce) {
    auto card = add_card();
    auto outcome = call("recording_card_scan_start");
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(outcome.json, "null");
    // The scan runs with no service filter, so every device is seen.
    EXPECT_TRUE(adapter->scanning());
    EXPECT_TRUE(adapter->last_scan_filter().empty()) << "no service filter";
    ASSERT_EQ(events_of("scan-state").size(), 1u);
    EXPECT_EQ(events_of("scan-state")[0].dump(), R"({"type":"scan-state","scanning":true})");
    EXPECT_TRUE(events_of("scan").empty()) << "the first pass comes after 500 ms";

    poll_once();
    auto scans = events_of("scan");
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].dump(),
              R"({"type":"scan","device":{"id":"C4:7F:51:0A:3E:21","name":"QuarnCard-3E21","rssi":-58,"deviceCode":"QRC",)"
              R"("protocolVersion":24,"sku":"A1","hasStorage":true,"hasMeetingRecording":true}})");
    auto listed = state();
    EXPECT_EQ(listed["scanning"], true);
    EXPECT_EQ(listed["bluetoothReady"], true);
    ASSERT_EQ(listed["discovered"].size(), 1u);

    // Seen again with a new strength: updated, not announced again.
    auto advertisement = card->device()->advertisement();
    advertisement.rssi = -31;
    card->device()->set_advertisement(advertisement);
    // The changed signal strength updates the listed entry without a second scan event.
    poll_once();
    EXPECT_EQ(events_of("scan").size(), 1u);
    EXPECT_EQ(state()["discovered"][0]["rssi"], -31);

    // A second start while running: nothing happens, the list stays.
    ASSERT_TRUE(call("recording_card_scan_start").ok);
    EXPECT_EQ(events_of("scan-state").size(), 1u);
    // The second start does not start the adapter's scan again.
    EXPECT_EQ(adapter->scan_starts(), 1u);
    EXPECT_EQ(state()["discovered"].size(), 1u);

    // After a stop and a new start the card is announced again.
    ASSERT_TRUE(call("recording_card_scan_stop").ok);
    end_poller();  // the poller ends at its next pass
    // With the poller ended, no timer is left.
    EXPECT_EQ(clock.pending_timers(), 0u);
    ASSERT_TRUE(call("recording_card_scan_start").ok);
    // Only a start that really begins a scan clears the earlier results.
    EXPECT_TRUE(state()["discovered"].empty()) << "a real start empties the list";
    poll_once();
    EXPECT_EQ(events_of("scan").size(), 2u);
}

TEST_F(CardDiscovery, StopWithoutAScanStillAnnouncesIt) {
    auto outcome = call("recording_card_scan_stop");
    ASSERT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.json, "null");
    ASSERT_EQ(events_of("scan-state").size(), 1u);
    EXPECT_EQ(events_of("scan-state")[0].dump(), R"({"type":"scan-state","scanning":false})");
    // The stop event is sent, but no adapter call is made.
    EXPECT_EQ(adapter->scan_stops(), 0u) << "no adapter is held yet";
}

TEST_F(CardDiscovery, AFailedStartLeavesTheFlagClearAndTheNextStartTriesAgain) {
    adapter->fail_start_scan("org.bluez.Error.NotReady");
    EXPECT_EQ(error("recording_card_scan_start"), "scan failed: org.bluez.Error.NotReady");
    EXPECT_EQ(state()["scanning"], false);
    // A failed start sends no scan-state event and leaves scanning false.
    EXPECT_TRUE(events_of("scan-state").empty());
    // Without a successful start, no poller timer is set.
    EXPECT_EQ(clock.pending_timers(), 0u) << "no poller";
    adapter->fail_start_scan(std::nullopt);
    ASSERT_TRUE(call("recording_card_scan_start").ok);
    EXPECT_EQ(state()["scanning"], true);
}

TEST_F(CardDiscovery, AFailedStopIsIgnored) {
    ASSERT_TRUE(call("recording_card_scan_start").ok);
    adapter->fail_stop_scan("busy");
    auto outcome = call("recording_card_scan_stop");
    // The stop answers success despite the adapter's error and clears the flag; the poller still
    // ends at its next pass.
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(state()["scanning"], false);
    end_poller();
}

TEST_F(CardDiscovery, NamesComeFromTheAdvertisementOrTheDeviceCode) {
    SimulatedCardOptions unnamed;
    unnamed.address = {1, 2, 3, 4, 5, 6};
    unnamed.local_name = std::nullopt;
    unnamed.device_code = "XYZ";
    add_card(unnamed);
    SimulatedCardOptions empty_name;
    empty_name.address = {1, 2, 3, 4, 5, 7};
    empty_name.local_name = "";
    add_card(empty_name);
    scan();
    auto listed = state()["discovered"];
    ASSERT_EQ(listed.size(), 2u);
    // Without a local name, the device code is used as the name.
    EXPECT_EQ(listed[0]["name"], "XYZ");
    // An empty local name is kept empty rather than replaced by the device code.
    EXPECT_EQ(listed[1]["name"], "");
}

TEST_F(CardDiscovery, OnlyTheFirstManufacturerEntryCounts) {
    auto card = add_card();
    auto advertisement = card->device()->advertisement();
    // Another entry is placed ahead of the card's data, so the card's entry is no longer first.
    advertisement.manufacturer_data.insert(advertisement.manufacturer_data.begin(),
                                           platform::ManufacturerData{0x004C, {0x02, 0x15, 0x01}});
    card->device()->set_advertisement(advertisement);
    auto plain = std::make_shared<platform::SimulatedBleDevice>(platform::BleAddress{9, 9, 9, 9, 9, 9});
    plain->set_advertisement({"Headphones", -40, {}});
    adapter->add_device(plain);
    scan();
    // Neither the card nor the device without manufacturer data is listed.
    EXPECT_TRUE(state()["discovered"].empty());
    EXPECT_TRUE(events_of("scan").empty());
}

TEST_F(CardDiscovery, APassThatCannotListOrReadSkipsAndTheNextTriesAgain) {
    auto card = add_card();
    ASSERT_TRUE(call("recording_card_scan_start").ok);
    // Each of the next three passes fails in a different way: listing, reading properties, or
    // properties missing. Each such pass lists nothing.
    adapter->fail_peripherals("bus error");
    poll_once();
    EXPECT_TRUE(state()["discovered"].empty());
    adapter->fail_peripherals(std::nullopt);
    card->device()->fail_call(platform::BleCall::properties, "gone");
    poll_once();
    EXPECT_TRUE(state()["discovered"].empty());
    card->device()->fail_call(platform::BleCall::properties, std::nullopt);
    card->device()->hide_properties(true);
    poll_once();
    EXPECT_TRUE(state()["discovered"].empty());
    card->device()->hide_properties(false);
    // Once nothing fails, the next pass lists the card.
    poll_once();
    EXPECT_EQ(state()["discovered"].size(), 1u);
}

TEST_F(CardDiscovery, CardsOutOfRangeStayListedUntilTheNextStart) {
    auto card = add_card();
    scan();
    adapter->remove_device(card->options().address);
    poll_once();
    // A card that is no longer seen stays in the list while the scan runs.
    EXPECT_EQ(state()["discovered"].size(), 1u);
    ASSERT_TRUE(call("recording_card_scan_stop").ok);
    end_poller();
    ASSERT_TRUE(call("recording_card_scan_start").ok);
    poll_once();
    // After the new start, the list is empty and the card is not found again.
    EXPECT_TRUE(state()["discovered"].empty());
}

TEST_F(CardDiscovery, ADeviceFromPropertiesFollowsTheAdvertisement) {
    platform::BlePeripheralProperties properties;
    properties.local_name = "Card";
    properties.rssi = -12;
    auto card = SimulatedCard::create({});
    properties.manufacturer_data.push_back({0x0A5E, card->advertisement_data()});
    // discovered_from_properties reads the manufacturer data stored under 0x0A5E and takes the
    // name and rssi from the properties.
    auto device = discovered_from_properties("id-1", properties);
    ASSERT_TRUE(device);
    EXPECT_EQ(to_json(*device).dump(),
              R"({"id":"id-1","name":"Card","rssi":-12,"deviceCode":"QRC","protocolVersion":24,"sku":"A1",)"
              R"("hasStorage":true,"hasMeetingRecording":true})");
    SimulatedCardOptions flags;
    flags.flags = 1u << 29;
    flags.protocol_version = 16;
    // A second card with flag bit 29 set and protocol version 16 is read from the same properties.
    properties.manufacturer_data = {{0x0A5E, SimulatedCard::create(flags)->advertisement_data()}};
    device = discovered_from_properties("id-2", properties);
    ASSERT_TRUE(device);
    // The flags turn off storage and keep meeting recording.
    EXPECT_FALSE(device->has_storage);
    EXPECT_TRUE(device->has_meeting_recording);
    // Version 16 is below 21, so there is no sku.
    EXPECT_EQ(device->sku, std::nullopt);
    EXPECT_EQ(device->protocol_version, 16);
}

}  // namespace
}  // namespace quarn::recording_card::testing
