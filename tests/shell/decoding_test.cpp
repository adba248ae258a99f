/*
 * Drives the dispatcher with rows of command name, JSON body and expected answer, and checks how
 * each argument kind is decoded and which rejection text comes back. echo_registry binds a few
 * commands whose handlers return what they read, so a passing row shows the decoded value.
 * Commands left unbound answer the not-available text only after their arguments have decoded.
 * That lets rows probe the decoding of commands that have no handler. Further tests feed bodies
 * parsed with compact byte arrays, raw byte payloads, an app without managed state or webview, and
 * names outside the command table.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.h"
#include "shell/shell_test_support.h"

namespace quarn::shell {
namespace {

using testing::dispatch;
using testing::error_json;

// Maps an optional read to its value or to JSON null, so an absent key and an explicit null both
// answer null; the open_about_window rows rely on both cases giving "null".
Json or_null(const auto& optional) { return optional ? Json(*optional) : Json(nullptr); }

// Handlers that answer with what they decoded; every other command stays unbound.
std::shared_ptr<Registry> echo_registry() {
    // Returned as a shared pointer because each Dispatcher is built from one;
    // HostValuesComeFirstInDeclarationOrder builds a second registry by calling this again.
    auto registry = std::make_shared<Registry>();
    registry->bind("audio_editor_trim", [](Invocation& c) -> Result<Json> {
        // startSec and endSec are read as numbers, so an integer 3 in the body comes back as 3.0
        // in the answer; source is never read here, and outName, absent from every row, answers
        // null.
        return Json{{"startSec", c.number("startSec")}, {"endSec", c.number("endSec")},
                    {"outName", or_null(c.optional_text("outName"))},
                    {"overwrite", or_null(c.optional_boolean("overwrite"))}};
    });
    registry->bind("open_about_window", [](Invocation& c) -> Result<Json> { return or_null(c.optional_text("title")); });
    registry->bind("todo_save", [](Invocation& c) -> Result<Json> { return c.json("todo"); });
    // optional_count reads an unsigned value, so the row with 18446744073709551615 echoes the full
    // u64 maximum, while -1 is rejected as expected u64.
    registry->bind("diagnostics_read_logs", [](Invocation& c) -> Result<Json> { return or_null(c.optional_count("maxBytes")); });
    // Only sn is read, yet the row without name still fails with missing name, so every declared
    // argument is decoded before this handler runs.
    registry->bind("recording_card_delete_file", [](Invocation& c) -> Result<Json> { return c.integer("sn"); });
    registry->bind("workbuddy_acp_open", [](Invocation& c) -> Result<Json> {
        // The channel comes from a string of the form __CHANNEL__:ID; the answer echoes its id and
        // the calling window's label, giving {"channel":42,"window":"main"} for __CHANNEL__:42.
        auto channel = c.channel("onEvent");
        return Json{{"channel", channel.id()}, {"window", channel.window_label()}};
    });
    // Each element must fit a u8, so [0,255] passes and 256 or -1 fails on that element.
    registry->bind("workbuddy_cloud_save_bytes", [](Invocation& c) -> Result<Json> { return c.bytes("bytes"); });
    // Read as a u16, so 65535 passes while 70000 and -1 fail as out of range.
    registry->bind("desktop_mcp_configure", [](Invocation& c) -> Result<Json> { return c.port("port"); });
    registry->bind("audio_editor_merge", [](Invocation& c) -> Result<Json> { return c.text_list("sources"); });
    // Registers the check for VaultNote records. The three strings are filled and then dropped, so
    // only success or failure matters. The vault_write_notes rows show its rejections, such as the
    // missing fileId and the wrong array lengths.
    registry->provide_record_decoder("VaultNote", [](const Json& note) -> Result<void> {
        std::string file_id, title, markdown;
        return json::decode_struct(json::Value(note), "VaultNote",
                                   {json::required("fileId", file_id), json::required("title", title),
                                    json::required("markdown", markdown)});
    });
    return registry;
}

// One expectation per row. When ok is false, answer holds the bare rejection text, and the loop
// wraps it with error_json before comparing.
struct Row {
    std::string command;
    std::string body;  // JSON text
    bool ok;
    std::string answer;  // the resolved JSON, or the rejection text
};

// Builds the expected rejection texts; bad takes the key before the command, while missing takes
// the command first, so argument order must match each helper.
std::string bad(std::string_view key, std::string_view command, std::string_view message) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}
std::string missing(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
std::string unavailable(std::string_view command) { return fmt::format("{} is not available in this build yet", command); }

class Decoding : public ::testing::Test {
protected:
    host::testing::HeadlessApp h;
    Dispatcher dispatcher{h.app, echo_registry()};
    // Manages placeholder states before each test; an app with no managed state fails with the
    // manage() hint instead, as the bare app below shows.
    void SetUp() override { testing::manage_placeholder_states(h.app); }
};

TEST_F(Decoding, AnswersEachArgumentTypeAsTheTableSays) {
    // Edge values in these rows: i64 accepts -9223372036854775808 through 9223372036854775807 and
    // rejects 9223372036854775808 and any floating point, even 3.0. A required text or number
    // rejects null, while an optional one maps null to null. A JSON argument passes null through
    // but fails when absent. Extra keys are ignored, and a body that is not an object, such as [],
    // reads as having no keys.
    const std::vector<Row> rows = {
        // text
        {"todo_delete", R"({})", false, missing("todo_delete", "id")},
        {"todo_delete", R"({"id":null})", false, bad("id", "todo_delete", "invalid type: null, expected a string")},
        {"todo_delete", R"({"id":5})", false, bad("id", "todo_delete", "invalid type: integer `5`, expected a string")},
        {"todo_delete", R"({"id":"a","extra":[1]})", false, unavailable("todo_delete")},
        {"todo_delete", R"([])", false, missing("todo_delete", "id")},
        // text, optional
        {"open_about_window", R"({})", true, "null"},
        {"open_about_window", R"({"title":null})", true, "null"},
        {"open_about_window", R"({"title":"Hi"})", true, R"("Hi")"},
        {"open_about_window", R"({"title":true})", false,
         bad("title", "open_about_window", "invalid type: boolean `true`, expected a string")},
        // bool and bool, optional
        {"set_compact_window_mode", R"({"active":"true"})", false,
         bad("active", "set_compact_window_mode", "invalid type: string \"true\", expected a boolean")},
        {"set_compact_window_mode", R"({"active":false})", false, unavailable("set_compact_window_mode")},
        {"audio_editor_trim", R"({"source":"a","startSec":3,"endSec":4.5,"overwrite":null})", true,
         R"({"startSec":3.0,"endSec":4.5,"outName":null,"overwrite":null})"},
        {"audio_editor_trim", R"({"source":"a","startSec":3,"endSec":4,"overwrite":1})", false,
         bad("overwrite", "audio_editor_trim", "invalid type: integer `1`, expected a boolean")},
        // integer
        {"recording_card_delete_file", R"({"sn":12.5,"name":"x"})", false,
         bad("sn", "recording_card_delete_file", "invalid type: floating point `12.5`, expected i64")},
        {"recording_card_delete_file", R"({"sn":3.0,"name":"x"})", false,
         bad("sn", "recording_card_delete_file", "invalid type: floating point `3.0`, expected i64")},
        {"recording_card_delete_file", R"({"sn":-3,"name":"x"})", true, "-3"},
        {"recording_card_delete_file", R"({"sn":9223372036854775807,"name":"x"})", true, "9223372036854775807"},
        {"recording_card_delete_file", R"({"sn":-9223372036854775808,"name":"x"})", true, "-9223372036854775808"},
        {"recording_card_delete_file", R"({"sn":9223372036854775808,"name":"x"})", false,
         bad("sn", "recording_card_delete_file", "invalid value: integer `9223372036854775808`, expected i64")},
        {"recording_card_delete_file", R"({"sn":"1","name":"x"})", false,
         bad("sn", "recording_card_delete_file", "invalid type: string \"1\", expected i64")},
        {"recording_card_delete_file", R"({"sn":1})", false, missing("recording_card_delete_file", "name")},
        // the first bad parameter in declaration order wins
        {"recording_card_download", R"({"size":"big","name":"n","frameBytes":1,"autoDelete":true})", false,
         missing("recording_card_download", "sn")},
        // port
        {"desktop_mcp_configure", R"({"enabled":true,"port":70000,"rotate":false})", false,
         bad("port", "desktop_mcp_configure", "invalid value: integer `70000`, expected u16")},
        {"desktop_mcp_configure", R"({"enabled":true,"port":-1,"rotate":false})", false,
         bad("port", "desktop_mcp_configure", "invalid value: integer `-1`, expected u16")},
        {"desktop_mcp_configure", R"({"enabled":true,"port":65535,"rotate":false})", true, "65535"},
        // number, optional
        {"audio_editor_remove_silence", R"({"source":"a","thresholdDb":"loud"})", false,
         bad("thresholdDb", "audio_editor_remove_silence", "invalid type: string \"loud\", expected f64")},
        {"audio_editor_trim", R"({"source":"a","startSec":null,"endSec":1})", false,
         bad("startSec", "audio_editor_trim", "invalid type: null, expected f64")},
        // count, optional
        {"diagnostics_read_logs", R"({"maxBytes":18446744073709551615})", true, "18446744073709551615"},
        {"diagnostics_read_logs", R"({"maxBytes":-1})", false,
         bad("maxBytes", "diagnostics_read_logs", "invalid value: integer `-1`, expected u64")},
        {"diagnostics_read_logs", R"({"maxBytes":null})", true, "null"},
        // JSON: absent fails, null is handed over
        {"todo_save", R"({})", false, missing("todo_save", "todo")},
        {"todo_save", R"({"todo":null})", true, "null"},
        {"todo_save", R"({"todo":{"id":"t1"}})", true, R"({"id":"t1"})"},
        // list of text
        {"audio_editor_merge", R"({"sources":["a","b"]})", true, R"(["a","b"])"},
        {"audio_editor_merge", R"({"sources":["a",1]})", false,
         bad("sources", "audio_editor_merge", "invalid type: integer `1`, expected a string")},
        {"audio_editor_merge", R"({"sources":"a"})", false,
         bad("sources", "audio_editor_merge", "invalid type: string \"a\", expected a sequence")},
        // bytes
        {"workbuddy_cloud_save_bytes", R"({"bytes":[0,255],"path":"p"})", true, "[0,255]"},
        {"workbuddy_cloud_save_bytes", R"({"bytes":[1,256],"path":"p"})", false,
         bad("bytes", "workbuddy_cloud_save_bytes", "invalid value: integer `256`, expected u8")},
        {"workbuddy_cloud_save_bytes", R"({"bytes":[-1],"path":"p"})", false,
         bad("bytes", "workbuddy_cloud_save_bytes", "invalid value: integer `-1`, expected u8")},
        {"workbuddy_cloud_save_bytes", R"({"bytes":{},"path":"p"})", false,
         bad("bytes", "workbuddy_cloud_save_bytes", "invalid type: map, expected a sequence")},
        // records and record lists
        {"meeting_detector_set_config", R"({"config":"x"})", false,
         bad("config", "meeting_detector_set_config", "invalid type: string \"x\", expected struct DetectorConfig")},
        {"meeting_detector_set_config", R"({"config":{}})", false, unavailable("meeting_detector_set_config")},
        {"vault_write_notes", R"({"notes":{}})", false,
         bad("notes", "vault_write_notes", "invalid type: map, expected a sequence")},
        {"vault_write_notes", R"({"notes":[[]]})", false,
         bad("notes", "vault_write_notes", "invalid length 0, expected struct VaultNote with 3 elements")},
        {"vault_write_notes", R"({"notes":[["f","t","m","x"]]})", false,
         bad("notes", "vault_write_notes", "invalid length 4, expected fewer elements in array")},
        {"vault_write_notes", R"({"notes":[{"title":"t","markdown":"m"}]})", false,
         bad("notes", "vault_write_notes", "missing field `fileId`")},
        {"vault_write_notes", R"({"notes":[5]})", false,
         bad("notes", "vault_write_notes", "invalid type: integer `5`, expected struct VaultNote")},
        {"vault_write_note", R"({"note":{"fileId":"f","title":"t","markdown":"m"}})", false, unavailable("vault_write_note")},
        {"vault_write_note", R"({"note":["f","t","m"]})", false, unavailable("vault_write_note")},
        // a record whose module is not built: its object or array form
        {"live_translation_update_tray", R"({"payload":[true,false]})", false, unavailable("live_translation_update_tray")},
        {"live_translation_update_tray", R"({"payload":{"recording":true}})", false,
         unavailable("live_translation_update_tray")},
        {"live_translation_update_tray", R"({"payload":"x"})", false,
         bad("payload", "live_translation_update_tray", "invalid type: string \"x\", expected struct TrayUpdatePayload")},
        // channel
        {"workbuddy_acp_open", R"({"url":"u","token":"t","onEvent":"__CHANNEL__:42"})", true,
         R"({"channel":42,"window":"main"})"},
        {"workbuddy_acp_open", R"({"url":"u","token":"t","onEvent":42})", false,
         bad("onEvent", "workbuddy_acp_open", "invalid type: integer `42`, expected a string")},
        {"workbuddy_acp_open", R"({"url":"u","token":"t","onEvent":"x"})", false,
         bad("onEvent", "workbuddy_acp_open",
             "invalid channel value `x`, expected a string in the `__CHANNEL__:ID` format")},
        // no arguments at all
        {"window_effects_mode", R"({"anything":1})", false, unavailable("window_effects_mode")},
        // the raw request command accepts a JSON object and leaves the refusal to its handler
        {"inspiration_stage_image", R"({"x":1})", false, unavailable("inspiration_stage_image")},
    };
    // Every row names a command of the table, so handled must hold; the ASSERT stops the test at
    // the first name that is not handled.
    for (const auto& row : rows) {
        auto answer = dispatch(dispatcher, row.command, Json::parse(row.body));
        ASSERT_TRUE(answer.handled) << row.command;
        EXPECT_EQ(answer.outcome.ok, row.ok) << row.command << " " << row.body << " -> " << answer.outcome.json;
        // Compares serialized text, so member order and number form count; for example, startSec 3
        // must come back as 3.0.
        EXPECT_EQ(answer.outcome.json, row.ok ? row.answer : error_json(row.answer)) << row.command << " " << row.body;
    }
}

// Arguments read with their byte arrays kept compact answer exactly as when read as trees.
TEST_F(Decoding, CompactByteArraysReadAsTheArraysTheyWere) {
    // Mirrors tree rows with bodies parsed so that byte arrays stay compact. An empty array, an
    // array handed whole to a JSON argument, and arrays read as text or a text list must decode as
    // the tree form would. An array read where text is expected is reported as a sequence.
    const std::vector<Row> rows = {
        {"workbuddy_cloud_save_bytes", R"({"bytes":[0,255],"path":"p"})", true, "[0,255]"},
        {"workbuddy_cloud_save_bytes", R"({"bytes":[],"path":"p"})", true, "[]"},
        {"workbuddy_cloud_save_bytes", R"({"bytes":[1,256],"path":"p"})", false,
         bad("bytes", "workbuddy_cloud_save_bytes", "invalid value: integer `256`, expected u8")},
        {"todo_save", R"({"todo":[1,2,3]})", true, "[1,2,3]"},
        {"audio_editor_merge", R"({"sources":[1]})", false,
         bad("sources", "audio_editor_merge", "invalid type: integer `1`, expected a string")},
        {"todo_delete", R"({"id":[7]})", false,
         bad("id", "todo_delete", "invalid type: sequence, expected a string")},
    };
    for (const auto& row : rows) {
        // kArgumentByteArrayDepth sets how deep byte arrays are kept compact; parse reports
        // failure through its result, which is checked before it is moved into the call.
        auto body = json::parse(row.body, json::ParseOptions{.byte_array_depth = kArgumentByteArrayDepth});
        ASSERT_TRUE(body) << row.body;
        auto answer = dispatch(dispatcher, row.command, std::move(*body));
        ASSERT_TRUE(answer.handled) << row.command;
        EXPECT_EQ(answer.outcome.json, row.ok ? row.answer : error_json(row.answer)) << row.command << " " << row.body;
    }
}

// A bytes payload carries no keys, so each command with front-end arguments fails naming its first
// one, sn for recording_card_download. get_app_info and the raw request command pass decoding and
// reach the unbound-handler answer.
TEST_F(Decoding, RawBytesFailOnTheFirstFrontEndArgument) {
    const std::vector<Row> rows = {
        {"todo_delete", "", false,
         "command todo_delete expected a value for key id but the IPC call used a bytes payload"},
        {"open_about_window", "", false,
         "command open_about_window expected a value for key title but the IPC call used a bytes payload"},
        {"recording_card_download", "", false,
         "command recording_card_download expected a value for key sn but the IPC call used a bytes payload"},
        {"get_app_info", "", false, unavailable("get_app_info")},
        {"inspiration_stage_image", "", false, unavailable("inspiration_stage_image")},
    };
    for (const auto& row : rows) {
        // The row body is unused here; every call gets the same byte payload instead of JSON.
        auto answer = dispatch(dispatcher, row.command, Bytes{0x89, 0x50, 0x4e, 0x47});
        ASSERT_TRUE(answer.handled);
        EXPECT_EQ(answer.outcome.json, error_json(row.answer)) << row.command;
    }
}

// Host values such as managed state are resolved before front-end arguments, and a missing one
// fails with the manage() hint naming the field and the command.
TEST_F(Decoding, HostValuesComeFirstInDeclarationOrder) {
    host::testing::HeadlessApp bare;  // no managed state at all
    Dispatcher bare_dispatcher(bare.app, echo_registry());
    auto answer = dispatch(bare_dispatcher, "recording_card_state", Json::object());
    EXPECT_EQ(answer.outcome.json,
              error_json("state not managed for field `manager` on command `recording_card_state`. You must call "
                         "`.manage()` before using this command"));
    // The state field is what gets reported, even though a request argument is supplied in the
    // body.
    answer = dispatch(bare_dispatcher, "live_translation_resume", Json{{"request", 1}});
    EXPECT_EQ(answer.outcome.json,
              error_json("state not managed for field `state` on command `live_translation_resume`. You must call "
                         "`.manage()` before using this command"));

    // Passing nullopt as the webview makes desktop_mcp_get fail on its webview value, and the
    // answer is the same whether or not states are managed.
    answer = dispatch(dispatcher, "desktop_mcp_get", Json::object(), std::nullopt);
    EXPECT_EQ(answer.outcome.json, error_json("current webview is not a WebviewWindow"));
    answer = dispatch(bare_dispatcher, "desktop_mcp_get", Json::object(), std::nullopt);
    EXPECT_EQ(answer.outcome.json, error_json("current webview is not a WebviewWindow"));
}

// Lookup is by exact name. A suffix, a different case, a missing last letter, an arbitrary word, a
// 43-letter name and the empty name are all unhandled, which leaves them to the caller.
TEST_F(Decoding, NamesOutsideTheTableAreLeftToTheCaller) {
    for (const std::string& name : std::vector<std::string>{"get_app_infoX", "Get_app_info", "todo_lis", "abcdefg", std::string(43, 'a'), std::string()}) {
        EXPECT_FALSE(dispatch(dispatcher, name, Json::object()).handled) << name;
    }
    EXPECT_TRUE(dispatch(dispatcher, "todo_list", Json::object()).handled);
}

}  // namespace
}  // namespace quarn::shell
