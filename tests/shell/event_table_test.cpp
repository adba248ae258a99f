/*
 * Holds the event table to its own shape rules and checks payloads against it through
 * check_event_payload. It also checks that the JSON and text command listings report the events as
 * the table declares them. Payload rows cover text events, object events, and variant events
 * chosen by their type member, with the exact problem text expected on failure.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "shell/command_table.h"
#include "shell/event_table.h"

namespace quarn::shell {
namespace {

using Json = nlohmann::ordered_json;

TEST(EventTable, NamesAreUniqueAndEveryKindIsNamedOnce) {
    std::set<std::string_view> names;
    for (const EventSpec& event : event_table()) {
        EXPECT_TRUE(names.insert(event.name).second) << event.name;
        EXPECT_EQ(event.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos) << event.name;
        // Each event is either a text event with allowed values or an object event with shapes,
        // never both and never neither.
        EXPECT_NE(event.text_values.empty(), event.shapes.empty()) << event.name << ": one text or objects";
        std::set<std::string_view> kinds;
        for (const PayloadShape& shape : event.shapes) {
            EXPECT_TRUE(kinds.insert(shape.type).second) << event.name << " " << shape.type;
            // A lone shape may be untyped, but with several shapes each needs a type so a
            // payload's type member can select one.
            if (event.shapes.size() > 1) {
                EXPECT_FALSE(shape.type.empty()) << event.name;
            }
            std::set<std::string_view> keys;
            for (const FieldSpec& field : shape.fields) {
                EXPECT_TRUE(keys.insert(field.key).second) << event.name << " " << field.key;
                if (!shape.type.empty()) {
                    // In a typed shape the type key belongs to the shape itself, so no field may
                    // also be named type.
                    EXPECT_NE(field.key, "type") << event.name << ": the kind is the shape's own";
                }
                bool names_record = field.kind == FieldKind::record || field.kind == FieldKind::record_list;
                // Exactly the record and record_list fields name a type.
                EXPECT_EQ(names_record, !field.type_name.empty()) << event.name << " " << field.key;
            }
        }
    }
    // Thirteen events are expected, so adding or removing one must change this count.
    EXPECT_EQ(names.size(), 13u);
}

TEST(EventTable, OnlyTheAgentRequestGoesToOneWindow) {
    for (const EventSpec& event : event_table())
        EXPECT_EQ(event.target == EventTarget::main, event.name == "quarn-mcp-request") << event.name;
}

struct PayloadCase {
    const char* event;
    const char* payload;
    // An empty problem means the payload must fit; otherwise check_event_payload must fail with
    // exactly this text.
    const char* problem;  // empty: the payload fits
};

class EventPayloads : public testing::TestWithParam<PayloadCase> {};

TEST_P(EventPayloads, AreHeldToTheTable) {
    const PayloadCase& row = GetParam();
    auto checked = check_event_payload(row.event, Json::parse(row.payload));
    if (std::string_view(row.problem).empty()) {
        EXPECT_TRUE(checked) << checked.error();
    } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), row.problem);
    }
}

// Rows show that nullable members take null, and that an unknown member such as extra on the error
// kind is allowed. An unknown event or variant type is reported by name, and a variant payload
// without type reports type as missing.
INSTANTIATE_TEST_SUITE_P(
    Rows, EventPayloads,
    testing::Values(
        PayloadCase{"live-translation-tray-action", R"("pause")", ""},
        PayloadCase{"live-translation-tray-action", R"("resume")", "the payload is not one of start, pause, stop"},
        PayloadCase{"local-transcription-updated", R"({"id":"a","title":"t","status":"failed","error":"x"})", ""},
        PayloadCase{"local-transcription-updated", R"({"id":"a","title":"t","status":"completed","error":null})", ""},
        PayloadCase{"local-transcription-updated", R"({"id":"a","title":"t","status":"queued","error":null})",
                    "status is not a text (transcribing, completed, failed)"},
        PayloadCase{"local-transcription-updated", R"({"id":"a","status":"failed","error":null})", "title is missing"},
        PayloadCase{"stt-download-progress",
                    R"({"provider":"p","modelId":"m","receivedBytes":1,"totalBytes":2,"percent":50,"phase":"x","error":null})", ""},
        PayloadCase{"stt-download-progress",
                    R"({"provider":"p","modelId":"m","receivedBytes":1.5,"totalBytes":2,"percent":null,"phase":"x","error":null})",
                    "receivedBytes is not an integer"},
        PayloadCase{"live-translation-event", R"({"type":"levels","mic":0.5,"system":null,"elapsedMs":20})", ""},
        PayloadCase{"live-translation-event", R"({"type":"segments","segments":[{"id":"s"}]})", ""},
        PayloadCase{"live-translation-event", R"({"type":"segments","segments":[1]})", "segments is not an array of objects"},
        PayloadCase{"live-translation-event", R"({"type":"error","source":null,"message":"m","extra":1})", ""},
        PayloadCase{"live-translation-event", R"({"type":"bogus"})", "type bogus is not a kind of live-translation-event"},
        PayloadCase{"live-translation-event", R"({"segment":{}})", "type is missing"},
        PayloadCase{"recording-card-event", R"({"type":"mark"})", ""},
        PayloadCase{"recording-card-event", R"({"type":"connection","connected":false,"reason":"session closed"})", ""},
        PayloadCase{"quarn-mcp-request", R"({"requestId":"r","name":"n","arguments":null})", ""},
        PayloadCase{"quarn-mcp-request", R"([])", "the payload is not an object"},
        PayloadCase{"no-such-event", R"({})", "no-such-event is not an event of the table"}));

TEST(EventListing, JsonFollowsTheTable) {
    auto listing = nlohmann::json::parse(command_listing(ListingFormat::json));
    const auto table = event_table();
    ASSERT_EQ(listing["events"].size(), table.size());
    // Listing indexes follow table order: 0 is the tray action, 2 is live-translation-event and 4
    // is local-transcription-updated.
    const auto& live = listing["events"][2];
    EXPECT_EQ(live["name"], "live-translation-event");
    EXPECT_EQ(live["target"], "all");
    EXPECT_EQ(live["payload"]["kind"], "variant");
    EXPECT_EQ(live["payload"]["variants"][0],
              nlohmann::json::parse(R"({"type":"state","members":[{"key":"snapshot","type":"record","nullable":false,
                                       "optional":false,"typeName":"LiveStatus"}]})"));
    EXPECT_EQ(listing["events"][0]["payload"], nlohmann::json::parse(R"({"kind":"text","values":["start","pause","stop"]})"));
    EXPECT_EQ(listing["events"][4]["payload"]["members"][2],
              nlohmann::json::parse(R"({"key":"status","type":"text","nullable":false,"optional":false,
                                       "values":["transcribing","completed","failed"]})"));
    // The text listing writes each event on its own line as its name followed by its target in
    // parentheses.
    EXPECT_NE(command_listing(ListingFormat::text).find("\nquarn-mcp-request (event to main)\n"), std::string::npos);
}

}  // namespace
}  // namespace quarn::shell
