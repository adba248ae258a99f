// The commands that reach the connected card: queries, recording control, the file list, delete.

#include "recording_card/card_app.h"

namespace quarn::recording_card::testing {
namespace {

using platform::BleBytes;
using platform::SimulatedCardFile;

// Builds a scripted reply made of a single packet holding the given text.
std::vector<BleBytes> one(std::string_view text) { return {SimulatedCard::bytes(text)}; }

// Builds card options with count files numbered 1 to count; for example, i = 2 gives sn 2, name
// "1765700002" (ten digits, zero-padded) and 320 bytes of audio, so each file's size is 160 times
// its number.
SimulatedCardOptions card_with_files(std::size_t count, std::size_t per_page) {
    SimulatedCardOptions options;
    for (std::size_t i = 1; i <= count; ++i) {
        SimulatedCardFile file;
        file.sn = static_cast<std::int64_t>(i);
        file.name = fmt::format("{:010}", 1765700000 + i);
        file.audio = BleBytes(160 * i, 0xA5);
        options.files.push_back(std::move(file));
    }
    // The page size the simulated card uses when it lists the files; with count 3 and per_page 1,
    // the listing takes three pages.
    options.files_per_page = per_page;
    return options;
}

class CardRequests : public CardApp {
protected:
    // A call that the card leaves unanswered, ended by moving the clock past its wait.
    std::string error_after(const std::string& command, json::Json body, core::Duration wait) {
        auto future = start_call(command, std::move(body));
        EXPECT_TRUE(clock.wait_for_timers(2));
        clock.advance(wait);
        auto outcome = shell::testing::wait_for(future);
        EXPECT_FALSE(outcome.ok);
        return json::Json::parse(outcome.json).get<std::string>();
    }
};

TEST_F(CardRequests, QueriesStoreWhatTheCardAnswers) {
    SimulatedCardOptions options;
    auto card = add_card(options);
    connect_ready(card);
    // The version reply leaves its first field empty and the memory reply's first field is not a
    // number; the checks below show how each is read.
    card->replace_reply("battery", one("*DEV#battery#80#75"));
    card->replace_reply("version", one("*DEV#version##2.1"));
    card->replace_reply("memory", one("*DEV#memory#12a#4096"));
    // A successful query answers null; its result reaches the caller only through the stored
    // state.
    for (auto kind : {"battery", "version", "memory"}) EXPECT_EQ(value("recording_card_query", {{"kind", kind}}), nullptr);
    const auto read = state();
    // Member order is the record's, as the dispatcher answers it.
    EXPECT_NE(call("recording_card_state").json.find(R"("battery":{"left":80,"right":75,"main":0})"), std::string::npos);
    // The empty first field of the version reply is stored as null, not as an empty string.
    EXPECT_EQ(read["device"]["softwareVersion"], nullptr);
    EXPECT_EQ(read["device"]["hardwareVersion"], "2.1");
    // The unreadable "12a" is stored as 0 while the readable total is kept.
    EXPECT_EQ(read["memory"]["freeKb"], 0);
    EXPECT_EQ(read["memory"]["totalKb"], 4096);
    const std::vector<std::string> sent{"*APP#battery#", "*APP#version#", "*APP#memory#"};
    EXPECT_EQ(commands_after_setup(card), sent);
}

TEST_F(CardRequests, AnUnknownKindOrActionIsRefusedInItsOrder) {
    // The kind is checked before the connection and is case-sensitive, so "Battery" fails even
    // with no card; the other commands below fail on the connection first.
    EXPECT_EQ(error("recording_card_query", {{"kind", "Battery"}}), "unknown query kind: Battery");
    EXPECT_EQ(error("recording_card_record", {{"action", "jump"}}), "设备未连接 / device not connected");
    for (auto command : {"recording_card_list_files", "recording_card_cancel_download"})
        EXPECT_EQ(error(command), "设备未连接 / device not connected") << command;
    auto card = add_card();
    connect_ready(card);
    // Once connected, the same bodies reach their own checks: the action is validated, and a
    // cancel with no transfer running is refused.
    EXPECT_EQ(error("recording_card_record", {{"action", "jump"}}), "unknown record action: jump");
    EXPECT_EQ(error("recording_card_cancel_download"), "no active transfer");
}

// The card's "error" answer fails every request; nothing of it is stored or read as data.
TEST_F(CardRequests, AnErrorAnswerIsAFailure) {
    auto card = add_card(card_with_files(1, 0));
    connect_ready(card);
    const auto before = state();
    struct Case {
        std::string word;
        std::string command;
        json::Json body;
    };
    const Case cases[] = {
        {"battery", "recording_card_query", {{"kind", "battery"}}},
        {"memory", "recording_card_query", {{"kind", "memory"}}},
        {"version", "recording_card_query", {{"kind", "version"}}},
        {"record", "recording_card_record", {{"action", "start"}}},
        {"record", "recording_card_record", {{"action", "stop"}}},
        {"recmark", "recording_card_record", {{"action", "mark"}}},
        {"delfile", "recording_card_delete_file", {{"sn", 1}, {"name", "1765700001"}}},
    };
    for (const auto& c : cases) {
        // Each case answers only its own command word with an error, and the scripted reply is
        // cleared afterwards so that the next case starts from the card's default answers.
        card->replace_reply(c.word, one("*DEV#error#0"));
        EXPECT_EQ(error(c.command, c.body), "设备返回错误 / the card answered with an error (0)") << c.word;
        card->replace_reply(c.word, std::nullopt);
    }
    const auto after = state();
    EXPECT_EQ(after["battery"], before["battery"]);
    EXPECT_EQ(after["memory"], before["memory"]);
    EXPECT_EQ(after["device"], before["device"]);
    // A failed record request must not leave an idle status behind.
    EXPECT_EQ(after["recording"], nullptr) << "no idle status made of an error";
    // The failed mark still emits its mark event, as the mark test below shows for every outcome.
    EXPECT_EQ(events_of("mark").size(), 1u);
    EXPECT_EQ(card->files().size(), 1u);
}

TEST_F(CardRequests, RecordActionsSendTheirBodiesAndTheCardsStatusComesBack) {
    auto card = add_card();
    connect_ready(card);
    struct Case {
        json::Json body;
        std::string sent;
        std::string status;
    };
    // The written text holds the action as 0 stop, 1 start, 2 pause and 3 resume; the second field
    // follows the mode of the last start, so pause with "media" and the later bodies without a
    // mode all send 1.
    const Case cases[] = {
        {{{"action", "stop"}}, "*APP#record#0#0#1#", "idle"},  // no status yet: meeting
        {{{"action", "start"}, {"mode", "MEDIA"}}, "*APP#record#1#0#1#", "recording"},
        {{{"action", "start"}, {"mode", "call"}}, "*APP#record#1#1#1#", "recording"},
        {{{"action", "pause"}, {"mode", "media"}}, "*APP#record#2#1#1#", "paused"},
        {{{"action", "resume"}}, "*APP#record#3#1#1#", "recording"},
        {{{"action", "stop"}}, "*APP#record#0#1#1#", "idle"},
    };
    for (const auto& c : cases) {
        const std::size_t records = events_of("record").size();
        EXPECT_EQ(value("recording_card_record", c.body), nullptr) << c.sent;
        EXPECT_EQ(card->written_texts().back(), c.sent);
        // Each action adds exactly one record event, built from the card's status answer.
        ASSERT_EQ(events_of("record").size(), records + 1) << c.sent;
        EXPECT_EQ(events_of("record").back()["recording"]["status"], c.status);
        EXPECT_EQ(state()["recording"]["status"], c.status);
    }
    // The stored mode is still that of the last start, not the "media" given with pause.
    EXPECT_EQ(state()["recording"]["mode"], "call");
}

TEST_F(CardRequests, AMarkIsFollowedByItsEventWhateverTheOutcome) {
    auto card = add_card();
    connect_ready(card);
    EXPECT_EQ(value("recording_card_record", {{"action", "mark"}}), nullptr);
    EXPECT_EQ(card->written_texts().back(), "*APP#recmark#");
    card->replace_reply("recmark", one("*DEV#recmark#3"));
    // A recmark answer with a nonzero status fails the call with that status.
    EXPECT_EQ(error("recording_card_record", {{"action", "mark"}}), "device rejected mark (status 3)");
    // An empty reply list leaves the card silent, so the third mark can only time out after 4 s.
    card->replace_reply("recmark", std::vector<BleBytes>{});
    EXPECT_EQ(error_after("recording_card_record", {{"action", "mark"}}, 4s), "recmark request timed out");
    // Three mark events are expected: one each for success, rejection and timeout.
    ASSERT_TRUE(wait_for_events("mark", 3));
    EXPECT_EQ(events_of("mark")[0].dump(), R"({"type":"mark"})");
}

TEST_F(CardRequests, AListingOfThreePagesKeepsEveryPage) {
    auto card = add_card(card_with_files(3, 1));
    connect_ready(card);
    const auto answer = call("recording_card_list_files");
    ASSERT_TRUE(answer.ok) << answer.json;
    const auto files = json::Json::parse(answer.json);
    ASSERT_EQ(files.size(), 3u) << files;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(files[i]["sn"], i + 1);
        EXPECT_EQ(files[i]["size"], 160 * (i + 1));
        EXPECT_EQ(files[i]["crc"], "ab12");
        EXPECT_EQ(files[i]["frameBytes"], 80);
    }
    EXPECT_TRUE(answer.json.starts_with(
              R"([{"sn":1,"name":"1765700001","size":160,"scene":1,"startTimestamp":1765700000.0,)"
              R"("endTimestamp":1765700060.0,"crc":"ab12","frameBytes":80},)"))
        << answer.json;
    // Seven writes: the four made during setup (the pairing key and three queries) plus the three
    // listing requests.
    ASSERT_TRUE(eventually([&] { return card->written_texts().size() >= 7; }));
    // The first page comes from getlist; pages 2 and 3 are each asked for with listreq and a page
    // size of 1.
    const std::vector<std::string> sent{"*APP#getlist#", "*APP#listreq#2#1#", "*APP#listreq#3#1#"};
    EXPECT_EQ(commands_after_setup(card), sent);
    ASSERT_EQ(events_of("files").size(), 1u);
    // The files event and the call's answer carry the same array, and the state keeps all three
    // pages.
    EXPECT_EQ(events_of("files")[0]["files"].dump(), answer.json);
    EXPECT_EQ(state()["files"], files);
}

TEST_F(CardRequests, ABinaryListingReadsItsRecords) {
    auto options = card_with_files(2, 0);
    options.binary_listing = true;
    // The second file's frame size is written as zero in the binary record, yet it reads back as
    // 80 below; no crc is read from the binary form.
    options.files[1].frame_bytes = 0;
    auto card = add_card(options);
    connect_ready(card);
    const auto files = value("recording_card_list_files");
    ASSERT_EQ(files.size(), 2u) << files;
    EXPECT_EQ(files[1]["name"], "1765700002");
    EXPECT_EQ(files[1]["frameBytes"], 80);
    EXPECT_EQ(files[1]["crc"], nullptr);
}

TEST_F(CardRequests, AnUnreadablePageAndASilentCardEndTheListing) {
    auto card = add_card();
    connect_ready(card);
    // Twenty bytes of 0x01 match no listing format.
    card->replace_reply("getlist", std::vector<BleBytes>{BleBytes(20, 0x01)});
    const std::string unreadable = error("recording_card_list_files");
    std::string hex;
    // The error quotes the bytes in hex, here all twenty of them, so forty characters.
    for (int i = 0; i < 20; ++i) hex += "01";
    EXPECT_EQ(unreadable, "无法识别的文件列表格式（20 字节，hex 前缀 " + hex + "）；需厂商文件列表编解码");
    // With getlist silent, the listing is ended only after four successive 2 s waits, each armed
    // once the previous one expires.
    card->replace_reply("getlist", std::vector<BleBytes>{});
    auto future = start_call("recording_card_list_files");
    ASSERT_TRUE(clock.wait_for_timers(2));
    clock.advance(2s);
    ASSERT_TRUE(clock.wait_for_timers(2));
    clock.advance(2s);
    ASSERT_TRUE(clock.wait_for_timers(2));
    clock.advance(2s);
    ASSERT_TRUE(clock.wait_for_timers(2));
    clock.advance(2s);
    auto outcome = shell::testing::wait_for(future);
    EXPECT_EQ(outcome.json, R"("文件列表获取超时 / file list timed out")");
    const auto errors = events_of("error");
    // Two error events: one from the unreadable page and one from the timeout.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1]["message"], "文件列表获取超时 / file list timed out");
}

TEST_F(CardRequests, DeleteRemovesTheFileFromTheList) {
    auto options = card_with_files(2, 0);
    // Both files share sn 1, so the delete must pick the file by its name as well.
    options.files[1].sn = 1;  // the same number, another name
    auto card = add_card(options);
    connect_ready(card);
    ASSERT_EQ(value("recording_card_list_files").size(), 2u);
    EXPECT_EQ(value("recording_card_delete_file", {{"sn", 1}, {"name", "1765700001"}}), nullptr);
    // The delete writes both the number and the name.
    EXPECT_EQ(card->written_texts().back(), "*APP#delfile#1#1765700001#");
    const auto files = state()["files"];
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["name"], "1765700002");
    // A delfile answer whose status is nonzero is refused, and so is one with no status field;
    // neither changes the stored list.
    card->replace_reply("delfile", one("*DEV#delfile#2#1#1765700002"));
    EXPECT_EQ(error("recording_card_delete_file", {{"sn", 1}, {"name", "1765700002"}}), "device rejected delete (status 2)");
    card->replace_reply("delfile", one("*DEV#delfile"));
    EXPECT_EQ(error("recording_card_delete_file", {{"sn", 1}, {"name", "1765700002"}}), "delete response missing status");
    EXPECT_EQ(state()["files"].size(), 1u);
}

TEST_F(CardRequests, ASilentCardTimesOutAQuery) {
    auto card = add_card();
    connect_ready(card);
    card->replace_reply("battery", std::vector<BleBytes>{});
    // A query's timeout names its kind, while a record timeout reads "record request timed out".
    EXPECT_EQ(error_after("recording_card_query", {{"kind", "battery"}}, 4s), "battery timed out");
    card->replace_reply("record", std::vector<BleBytes>{});
    EXPECT_EQ(error_after("recording_card_record", {{"action", "start"}}, 4s), "record request timed out");
}

// A card that goes away while a command waits ends the command at once, with a connection event.
TEST_F(CardRequests, ACardLostMidRequestOrMidListingEndsTheCommand) {
    struct Case {
        std::string word;
        std::string command;
        json::Json body;
        std::string text;
    };
    // With two files and one file per page, silencing listreq lets the first page arrive and
    // stalls the listing on page 2.
    const Case cases[] = {
        {"battery", "recording_card_query", {{"kind", "battery"}}, "battery interrupted"},
        {"record", "recording_card_record", {{"action", "start"}}, "record request interrupted"},
        {"listreq", "recording_card_list_files", json::Json::object(), "file list interrupted"},
        {"delfile", "recording_card_delete_file", {{"sn", 1}, {"name", "1765700001"}}, "delete interrupted"},
    };
    for (const auto& c : cases) {
        clear_events();
        // Each case uses a fresh card and a fresh event list, so the event counts below start from
        // zero.
        auto card = add_card(card_with_files(2, 1));
        connect_ready(card);
        card->replace_reply(c.word, std::vector<BleBytes>{});
        const std::size_t written = card->writes().size();
        auto future = start_call(c.command, c.body);
        // The link is dropped only after the command has been written, so the call is really
        // waiting on the card.
        ASSERT_TRUE(eventually([&] { return card->writes().size() > written; })) << c.word;
        card->device()->drop_link();
        auto outcome = shell::testing::wait_for(future);
        EXPECT_EQ(outcome.json, json::Json(c.text).dump()) << c.word;
        // The first connection event marks the session as ready; the second is its end.
        ASSERT_TRUE(wait_for_events("connection", 2)) << c.word;
        EXPECT_EQ(events_of("connection")[1]["reason"], "session closed");
        // Removing the card and disconnecting clear the way for the next case's new card at the
        // same address.
        adapter->remove_device(card->options().address);
        ASSERT_TRUE(call("recording_card_disconnect").ok);
    }
}

}  // namespace
}  // namespace quarn::recording_card::testing
