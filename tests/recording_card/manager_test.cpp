// The card's state, its settings and their persistence, through the commands.

#include "recording_card/card_app.h"
#include "store/store.h"

namespace quarn::recording_card::testing {
namespace {

class CardState : public CardApp {
protected:
    // Writes a record straight into the collection, as a previous run would have left it, before
    // the manager reads it.
    void store(json::Json record) {
        ASSERT_TRUE(local_store::upsert_record(app.paths(), kCollection, std::move(record)));
    }
    // A read error fails the test and gives nullopt. A record that is simply absent also gives
    // nullopt, without failing.
    std::optional<json::Json> stored(std::string_view id) {
        auto found = local_store::find_record(app.paths(), kCollection, id);
        EXPECT_TRUE(found) << found.error();
        return found ? *found : std::nullopt;
    }
};

TEST_F(CardState, BeforeAnyScanOrConnection) {
    auto outcome = call("recording_card_state");
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(outcome.json,
              R"({"bluetoothReady":false,"bluetoothError":null,"connected":false,"scanning":false,"discovered":[],)"
              R"("device":null,"battery":null,"memory":null,"recording":null,"files":[],"transfer":null,)"
              R"("liveFeedEnabled":true,"manufacturerCodeSet":false,"savedDevice":null})");
}

TEST_F(CardState, DiscoveredCardsAreSortedByStrengthWithoutSignalLast) {
    // Two cards tie at -40 and one has no signal. The expected order card-0, card-3, card-2,
    // card-1 puts the strongest first, keeps card-0 before card-3 in the tie, and puts no signal
    // last.
    const std::optional<std::int16_t> strengths[] = {-40, std::nullopt, -70, -40};
    for (std::uint8_t i = 0; i < 4; ++i) {
        SimulatedCardOptions options;
        // Only the last address byte differs, so each simulated card is distinct.
        options.address = {0xC4, 0, 0, 0, 0, i};
        options.local_name = "card-" + std::to_string(i);
        options.rssi = strengths[i];
        add_card(options);
    }
    scan();
    std::vector<std::string> names;
    const json::Json listed = state();
    for (auto& device : listed["discovered"]) names.push_back(device["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"card-0", "card-3", "card-2", "card-1"}));
}

TEST_F(CardState, TheManufacturerCodeGoesToTheCredentialStoreTrimmed) {
    // The surrounding spaces, tab and newline are trimmed, leaving "428617".
    auto outcome = call("recording_card_set_manufacturer_code", {{"code", " \t428617 \n"}});
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(outcome.json, "null");
    EXPECT_EQ(credentials.stored(std::string(kManufacturerCodeAccount)), "428617");
    auto record = stored("settings");
    ASSERT_TRUE(record);
    // The settings record keeps only the flag; the code itself is held by the credential store.
    EXPECT_FALSE(record->contains("manufacturerCode")) << record->dump();
    EXPECT_EQ((*record)["manufacturerCodeSet"], true);
    EXPECT_EQ(state()["manufacturerCodeSet"], true);
    auto settings = events_of("settings");
    ASSERT_EQ(settings.size(), 1u);
    // The settings event carries only the field that changed.
    EXPECT_EQ(settings[0].dump(), R"({"type":"settings","manufacturerCodeSet":true})");

    // Blanks only, the ideographic space among them, clear the code.
    ASSERT_TRUE(call("recording_card_set_manufacturer_code", {{"code", "\u3000 \r\n"}}).ok);
    EXPECT_EQ(credentials.stored(std::string(kManufacturerCodeAccount)), std::nullopt);
    EXPECT_EQ(state()["manufacturerCodeSet"], false);
    EXPECT_EQ(events_of("settings").back().dump(), R"({"type":"settings","manufacturerCodeSet":false})");
    EXPECT_EQ((*stored("settings"))["manufacturerCodeSet"], false);
}

TEST_F(CardState, ACredentialStoreThatRefusesTheCodeFailsTheCommand) {
    // With the credential store failing, nothing else changes: no flag, no event and no settings
    // record.
    credentials.fail_with("the keyring is locked");
    EXPECT_EQ(error("recording_card_set_manufacturer_code", {{"code", "428617"}}),
              "保存厂商码失败 / could not store the manufacturer code: the keyring is locked");
    // Cleared so that the state read below runs against a working store.
    credentials.fail_with(std::nullopt);
    EXPECT_EQ(state()["manufacturerCodeSet"], false);
    EXPECT_TRUE(events_of("settings").empty());
    EXPECT_FALSE(stored("settings"));
}

TEST_F(CardState, TheLiveFeedSwitchIsStoredAndAnnounced) {
    auto outcome = call("recording_card_set_live_feed", {{"enabled", false}});
    ASSERT_TRUE(outcome.ok) << outcome.json;
    EXPECT_EQ(outcome.json, "null");
    EXPECT_EQ(state()["liveFeedEnabled"], false);
    // The flag the manager reads is checked directly with load(), alongside the state JSON.
    EXPECT_FALSE(manager()->live_feed().load());
    auto record = stored("settings");
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["liveFeed"], false);
    // Saving one setting writes the full record, including the untouched autoReconnect default of
    // true.
    EXPECT_EQ((*record)["autoReconnect"], true);
    EXPECT_EQ((*record)["manufacturerCodeSet"], false);
    EXPECT_TRUE((*record)["createdAt"].is_string());
    EXPECT_EQ(events_of("settings").back().dump(), R"({"type":"settings","liveFeed":false})");
}

TEST_F(CardState, StoredSettingsAreReadOnceOnTheFirstCall) {
    store({{"id", "settings"}, {"manufacturerCodeSet", true}, {"liveFeed", false}, {"autoReconnect", false}, {"createdAt", "x"}});
    store({{"id", "device"}, {"name", "QuarnCard-3E21"}, {"deviceId", "C4:7F:51:0A:3E:21"}, {"createdAt", "x"}});
    auto first = state();
    EXPECT_EQ(first["liveFeedEnabled"], false);
    EXPECT_EQ(first["manufacturerCodeSet"], true);
    EXPECT_EQ(first["savedDevice"], (json::Json{{"id", "C4:7F:51:0A:3E:21"}, {"name", "QuarnCard-3E21"}}));
    // auto_reconnect is not in the state JSON, so it is read from the manager's guarded data.
    EXPECT_FALSE(manager()->locked([](auto& guarded) { return guarded.settings.auto_reconnect; }));

    store({{"id", "settings"}, {"manufacturerCodeSet", false}, {"liveFeed", true}, {"autoReconnect", true}, {"createdAt", "y"}});
    for (int i = 0; i < 3; ++i) EXPECT_EQ(state(), first) << "the store is read on the first call only";
}

TEST_F(CardState, AnEarlierBuildsDeviceRecordReadsUnderTheRecordKey) {
    store({{"id", "device"}, {"name", "QuarnCard-3E21"}, {"createdAt", "x"}});
    // A device record without deviceId falls back to the record's own id, "device", as the saved
    // device id.
    EXPECT_EQ(state()["savedDevice"], (json::Json{{"id", "device"}, {"name", "QuarnCard-3E21"}}));
}

TEST_F(CardState, SettingsWithoutEveryKeyAreIgnoredWhole) {
    // Settings lacking autoReconnect are dropped whole, so even the liveFeed false here is not
    // applied. The device record lacks a name and is dropped too.
    store({{"id", "settings"}, {"manufacturerCodeSet", true}, {"liveFeed", false}, {"createdAt", "x"}});
    store({{"id", "device"}, {"createdAt", "x"}});
    auto read = state();
    EXPECT_EQ(read["liveFeedEnabled"], true);
    EXPECT_EQ(read["manufacturerCodeSet"], false);
    EXPECT_EQ(read["savedDevice"], nullptr);
}

TEST_F(CardState, SettingsOfTheWrongKindAreIgnoredWhole) {
    // A string where a boolean is expected rejects the whole record, so liveFeed stays at its
    // default of true.
    store({{"id", "settings"}, {"manufacturerCodeSet", "yes"}, {"liveFeed", false}, {"autoReconnect", true}, {"createdAt", "x"}});
    EXPECT_EQ(state()["liveFeedEnabled"], true);
}

TEST_F(CardState, ACodeAnEarlierBuildStoredInTheRecordMovesToTheCredentialStore) {
    // A code that an earlier build kept in the record is moved into the credential store on the
    // first read.
    store({{"id", "settings"}, {"manufacturerCode", "428617"}, {"liveFeed", true}, {"autoReconnect", true}, {"createdAt", "x"}});
    EXPECT_EQ(state()["manufacturerCodeSet"], true);
    EXPECT_EQ(credentials.stored(std::string(kManufacturerCodeAccount)), "428617");
    auto record = stored("settings");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->contains("manufacturerCode")) << "the secret is no longer in the file";
    EXPECT_EQ((*record)["manufacturerCodeSet"], true);
    // The raw collection file is searched as well, so no copy of the code may remain anywhere in
    // it.
    std::ifstream file(collection_file());
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("428617"), std::string::npos) << text;
    // manufacturer_code returns the moved code through the manager.
    EXPECT_EQ(manufacturer_code(*manager()), "428617");
}

TEST_F(CardState, ACodeThatCannotMoveStaysInTheRecordAndStillPairs) {
    store({{"id", "settings"}, {"manufacturerCode", "428617"}, {"liveFeed", true}, {"autoReconnect", true}, {"createdAt", "x"}});
    // When the move fails, the code stays in the record, is still reported as set, and is still
    // used for pairing.
    credentials.fail_with("no keyring");
    EXPECT_EQ(state()["manufacturerCodeSet"], true);
    EXPECT_EQ((*stored("settings"))["manufacturerCode"], "428617") << "nothing is lost";
    EXPECT_EQ(manufacturer_code(*manager()), "428617");

    // A card connected now pairs with it.
    auto card = add_card();
    connect(card);
    EXPECT_TRUE(card->paired());
    // Restores a working credential store.
    credentials.fail_with(std::nullopt);
}

TEST_F(CardState, AnEmptyCodeInAnEarlierBuildsRecordIsNoCode) {
    // An empty code is treated as no code: nothing is written to the credential store, yet the key
    // is still removed from the record.
    store({{"id", "settings"}, {"manufacturerCode", ""}, {"liveFeed", true}, {"autoReconnect", true}, {"createdAt", "x"}});
    EXPECT_EQ(state()["manufacturerCodeSet"], false);
    EXPECT_EQ(credentials.writes(), 0u);
    EXPECT_FALSE(stored("settings")->contains("manufacturerCode"));
}

TEST_F(CardState, AnUnreadableCollectionLeavesTheDefaults) {
    // A collection file that is not JSON makes the state fall back to its defaults instead of
    // failing.
    fs::create_directories(collection_file().parent_path());
    std::ofstream(collection_file()) << "{ not json";
    auto read = state();
    EXPECT_EQ(read["liveFeedEnabled"], true);
    EXPECT_EQ(read["savedDevice"], nullptr);
}

}  // namespace
}  // namespace quarn::recording_card::testing
