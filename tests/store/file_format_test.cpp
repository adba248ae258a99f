/*
 * Pins the exact bytes the store writes: each format case is written with write_records, compared
 * byte for byte, then read back and compared as JSON, so the layout and the round trip are checked
 * together. A record that cannot be encoded must fail without changing the file or leaving any
 * other entry in the folder, and now_timestamp must match a fixed UTC pattern with milliseconds.
 */
#include <regex>

#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

using Json = nlohmann::json;

// One expected encoding: the records to write and the exact text they must produce; records must
// be a JSON array, since the test copies its elements into a vector.
struct FormatCase {
    const char* name;
    Json records;
    std::string bytes;
};

// The expected texts show two-space indentation, keys sorted by byte value at every depth (so
// "Mid" comes before "alpha"), non-ASCII text left unescaped, and only quote, backslash, the short
// escapes and other control bytes escaped, with "/" written as is.
const FormatCase kFormatCases[] = {
    {"empty collection", Json::array(), "[]"},
    {"empty object and array", Json::array({Json::object(), {{"list", Json::array()}, {"map", Json::object()}}}),
     "[\n  {},\n  {\n    \"list\": [],\n    \"map\": {}\n  }\n]"},
    {"keys sorted at every level",
     Json::array({{{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}, {"Mid", Json::array({2, "x"})}}}),
     "[\n  {\n    \"Mid\": [\n      2,\n      \"x\"\n    ],\n    \"alpha\": {\n      \"b\": null,\n      \"y\": true\n"
     "    },\n    \"zeta\": 1\n  }\n]"},
    {"chinese unescaped", Json::array({{{"title", "会议纪要"}}}), "[\n  {\n    \"title\": \"会议纪要\"\n  }\n]"},
    {"minimal escapes", Json::array({"q\" s\\ \b\f\n\r\t \x01\x1f /"}),
     "[\n  \"q\\\" s\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f /\"\n]"},
};

class FileFormat : public StoreTest {};

TEST_F(FileFormat, ExactBytes) {
    fs::path file = m_root / "index.json";
    for (const FormatCase& c : kFormatCases) {
        SCOPED_TRACE(c.name);
        std::vector<Json> records(c.records.begin(), c.records.end());
        ASSERT_TRUE(write_records(file, records));
        EXPECT_EQ(read_bytes(file), c.bytes);
        auto back = read_records(file);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(Json(*back), c.records);
    }
}

TEST_F(FileFormat, InvalidUtf8InARecordFailsAndKeepsTheFile) {
    fs::path file = m_root / "index.json";
    ASSERT_TRUE(write_records(file, {Json{{"id", "a"}}}));
    std::string before = read_bytes(file);
    EXPECT_FALSE(write_records(file, {Json{{"id", "\xFF"}}}));
    EXPECT_EQ(read_bytes(file), before);
    // Only the original file remains, so the refused write leaves no temporary file behind.
    EXPECT_EQ(entries_of(m_root), std::vector<std::string>{"index.json"});
}

TEST(Timestamp, RfcThreeThreeNineUtcWithMilliseconds) {
    std::string stamp = now_timestamp();
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)"))) << stamp;
}

}  // namespace
}  // namespace quarn::local_store::testing
