// The collection file's bytes: whatever path a record takes (carried over as text or parsed and
// printed again), the file is byte for byte what parsing the records and printing the whole
// array with two-space indent gives.

#include <random>

#include <fmt/format.h>

#include "core/json.h"
#include "store/collection_text.h"
#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

using Json = nlohmann::json;

// The collection name for the path-based store calls; index_of(kCollection) is its file.
constexpr const char* kCollection = "local-transcriptions";

// What the store has always written for these records.
std::string printed(const Json& records) { return records.dump(2); }

// Records with every JSON feature the files hold.
Json corpus() {
    // Besides objects, the corpus holds top-level strings, numbers, arrays, null, an empty object
    // and an object with a numeric id, so reading must cope with records that have no string id.
    return Json::array({
        {{"id", "plain"}, {"createdAt", "2025-01-02T03:04:05.006Z"}, {"title", "Weekly sync"}},
        {{"id", "nesting"},
         {"a", {{"b", {{"c", {{"d", Json::array({Json::array({Json::array({1, Json::array()})}), Json::object()})}}}}}}},
         {"empty object", Json::object()},
         {"empty array", Json::array()},
         {"mixed", Json::array({nullptr, true, false, "", 0, Json::object({{"k", Json::array()}})})}},
        {{"id", "escapes \" \\ / \b\f\n\r\t"},
         {"controls", std::string("\x00\x01\x1f\x7f", 4)},
         {"key\nwith\tcontrols\x01", "value"},
         {"quote\"key", "back\\slash"}},
        {{"id", "非 ASCII"},
         {"createdAt", "2025-06-01T00:00:00.000Z"},
         {"text", "会议纪要 — Grüße, naïve café, emoji 😀𝄞, Arabic مرحبا"},
         {"名前", "キー"},
         {"é", 1}},
        {{"id", "numbers"},
         {"integers", Json::array({0, 1, -1, 42, 9007199254740993LL, std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max()})},
         {"floats", Json::array({0.0, -0.0, 0.1, 1.0, -1.5, 3.141592653589793, 1e20, 1e-7, 1.5e300, -2.5e-300, 5e-324,
                                 1.7976931348623157e308, 123456789012345.0, 1e15, 1e16, 0.0001, 0.00001, 2.5e-5})}},
        {{"id", "keys in byte order"}, {"Zeta", 1}, {"alpha", 2}, {"_", 3}, {"~", 4}, {"", 5}, {std::string("a\0b", 3), 6}},
        "a string record",
        42,
        Json::array({"an", "array", "record"}),
        nullptr,
        Json::object(),
        {{"id", 17}, {"createdAt", 5}},
    });
}

class ByteIdentity : public StoreTest {
protected:
    fs::path file() const { return index_of(kCollection); }
    std::string bytes() const { return read_bytes(file()); }
    // Writes raw text straight into the collection file, bypassing the store, so tests can plant
    // files in any form.
    void store_text(std::string_view text) {
        fs::create_directories(file().parent_path());
        write_bytes(file(), text);
    }
};

TEST_F(ByteIdentity, WrittenFilesArePrintedArrays) {
    const Json records = corpus();
    // write_records takes the records as a vector built from the array's elements.
    ASSERT_TRUE(write_records(file(), {records.begin(), records.end()}));
    EXPECT_EQ(bytes(), printed(records));
    auto back = read_records(file());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(Json(*back), records);
}

TEST_F(ByteIdentity, PrintedRecordsAreCarriedOverAsText) {
    const Json records = corpus();
    const std::string text = printed(records);
    // For each record, scan_collection gives its offset and size in the text, its string id if it
    // has one, and whether its text is already in printed form.
    auto scanned = scan_collection(text);
    ASSERT_TRUE(scanned);
    ASSERT_EQ(scanned->size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const ScannedRecord& record = (*scanned)[i];
        EXPECT_TRUE(record.canonical);
        const Json& value = records[i];
        // Only objects whose "id" is a string report an id, so {"id":17} and the non-object
        // records give nullopt.
        const bool has_id = value.is_object() && value.contains("id") && value["id"].is_string();
        EXPECT_EQ(record.id, has_id ? std::optional<std::string>(value["id"].get<std::string>()) : std::nullopt);
        // Each reported span must parse back to exactly the record at that index.
        EXPECT_EQ(Json::parse(text.substr(record.offset, record.size)), value);
    }
}

TEST_F(ByteIdentity, EveryOperationKeepsTheFileAPrintedArray) {
    Json records = corpus();
    ASSERT_TRUE(write_records(file(), {records.begin(), records.end()}));

    const Json replacement = {{"id", "nesting"}, {"now", "flat"}, {"n", 2.5}};
    // "nesting" is already stored, so the upsert replaces it in place at index 1 instead of
    // appending.
    ASSERT_TRUE(upsert_record(paths(), kCollection, replacement));
    records[1] = replacement;
    EXPECT_EQ(bytes(), printed(records));

    const Json added = {{"id", "added"}, {"text", "新しい\n行"}, {"list", Json::array()}};
    // A new id is appended at the end.
    ASSERT_TRUE(upsert_record(paths(), kCollection, added));
    records.push_back(added);
    EXPECT_EQ(bytes(), printed(records));

    // The patch merges into the record at index 3, replacing text and adding extra, whose keys are
    // printed sorted.
    ASSERT_TRUE(patch_record(paths(), kCollection, "非 ASCII", {{"text", "changed"}, {"extra", {{"z", 1}, {"a", 2}}}}));
    records[3]["text"] = "changed";
    records[3]["extra"] = {{"z", 1}, {"a", 2}};
    EXPECT_EQ(bytes(), printed(records));

    ASSERT_TRUE(delete_record(paths(), kCollection, "plain"));
    records.erase(records.begin());
    EXPECT_EQ(bytes(), printed(records));

    const std::string before = bytes();
    // With no match and a file already printed, the bytes stay exactly as they were.
    ASSERT_TRUE(delete_record(paths(), kCollection, "not there"));
    EXPECT_EQ(bytes(), before);
}

TEST_F(ByteIdentity, ListedTextIsTheListingPrinted) {
    const Json records = corpus();
    ASSERT_TRUE(write_records(file(), {records.begin(), records.end()}));
    auto listed = list_records(paths(), kCollection);
    ASSERT_TRUE(listed) << listed.error();
    auto text = list_records_text(paths(), kCollection);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, printed(Json(*listed)));
    // "非 ASCII" is the fourth record in the file but comes first in the listing, so the listing is
    // not in file order. It carries the latest string createdAt in the corpus.
    EXPECT_EQ(Json::parse(*text)[0]["id"], "非 ASCII");
}

// Files that are valid but not in the printed form: each is read as nlohmann reads it and the
// next write prints it, within records that are carried over as they are.
struct HandEdited {
    const char* name;
    // The record's text as it appears between two printed neighbours.
    std::string record;
    // Numbers out of a double's range are left to the full reader, which reads the whole file.
    bool scanned = true;
};

// Each entry is valid JSON that differs from the printed form only in white space, escapes, number
// spelling, key order or duplicate keys. Only the underflowing number makes the scan give up.
const HandEdited kHandEdited[] = {
    {"compact", R"({"id":"x","b":[1,2],"a":{}})"},
    {"spaces everywhere", "{ \"id\" : \"x\" , \"a\" : [ 1 , 2 ] }"},
    {"tabs and carriage returns", "{\r\n\t\"id\": \"x\"\r\n}"},
    {"indent of four", "{\n        \"id\": \"x\"\n    }"},
    {"empty containers with space", "{\n    \"a\": [ ],\n    \"b\": { },\n    \"id\": \"x\"\n  }"},
    {"unsorted keys", "{\n    \"id\": \"x\",\n    \"a\": 1\n  }"},
    {"duplicate keys: the last wins", "{\n    \"a\": 1,\n    \"a\": 2,\n    \"id\": \"x\"\n  }"},
    {"duplicate id", "{\n    \"id\": \"first\",\n    \"id\": \"x\"\n  }"},
    {"escaped solidus", "{\n    \"id\": \"x\",\n    \"u\": \"a\\/b\"\n  }"},
    {"escaped letter", "{\n    \"id\": \"\\u0078\"\n  }"},
    {"escaped non-ASCII", "{\n    \"id\": \"x\",\n    \"t\": \"caf\\u00e9\"\n  }"},
    {"surrogate pair", "{\n    \"id\": \"x\",\n    \"t\": \"\\ud83d\\ude00\"\n  }"},
    {"upper-case hex", "{\n    \"id\": \"x\",\n    \"t\": \"\\u001F\"\n  }"},
    {"long form of a short escape", "{\n    \"id\": \"x\",\n    \"t\": \"\\u000a\"\n  }"},
    {"escaped key", "{\n    \"\\u0069d\": \"x\"\n  }"},
    {"delete escaped", "{\n    \"id\": \"x\",\n    \"t\": \"\\u007f\"\n  }"},
    {"trailing zero", "{\n    \"id\": \"x\",\n    \"n\": 1.50\n  }"},
    {"exponent", "{\n    \"id\": \"x\",\n    \"n\": 1E5\n  }"},
    {"exponent without its sign", "{\n    \"id\": \"x\",\n    \"n\": 1e20\n  }"},
    {"minus zero integer", "{\n    \"id\": \"x\",\n    \"n\": -0\n  }"},
    {"integer beyond 64 bits", "{\n    \"id\": \"x\",\n    \"n\": 18446744073709551616\n  }"},
    {"negative beyond 64 bits", "{\n    \"id\": \"x\",\n    \"n\": -9223372036854775809\n  }"},
    {"underflow", "{\n    \"id\": \"x\",\n    \"n\": 1e-400\n  }", false},
    {"many digits", "{\n    \"id\": \"x\",\n    \"n\": 0.1000000000000000055511151231257827\n  }"},
    {"nested unsorted", "{\n    \"a\": {\n      \"z\": 1,\n      \"b\": 2\n    },\n    \"id\": \"x\"\n  }"},
    {"scalar record with space", "[ 1 ]"},
};

TEST_F(ByteIdentity, HandEditedRecordsAreReadAndRewrittenPrinted) {
    // A record printed at an array element's indent (four spaces inside, two before the closing
    // brace), so the scan sees it as printed.
    const std::string carried = "{\n    \"id\": \"kept\",\n    \"n\": 1\n  }";
    for (const HandEdited& c : kHandEdited) {
        SCOPED_TRACE(c.name);
        // The hand-edited record goes in the middle, so the scan must find where it ends and still
        // see the third record correctly.
        const std::string text = "[\n  " + carried + ",\n  " + c.record + ",\n  " + carried + "\n]";
        const Json expected = *json::parse(text);  // as the store reads it

        auto scanned = scan_collection(text);
        EXPECT_EQ(scanned.has_value(), c.scanned);
        if (scanned) {
            ASSERT_EQ(scanned->size(), 3u);
            // The first neighbour must still count as printed, and the edited record must not.
            EXPECT_TRUE((*scanned)[0].canonical);
            EXPECT_FALSE((*scanned)[1].canonical);
        }

        store_text(text);
        auto records = read_records(file());
        ASSERT_TRUE(records) << records.error();
        EXPECT_EQ(Json(*records), expected);
        // find_record must decode escaped keys and values, and take the last duplicate, to match
        // "x". The scalar record has no id, so nothing is found and the result is compared as
        // null.
        auto found = find_record(paths(), kCollection, "x");
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->value_or(Json()), expected[1].is_object() && expected[1].contains("id") ? expected[1] : Json());
        auto listed = list_records_text(paths(), kCollection);
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(*listed, printed(expected));

        // Although nothing matches, the delete still rewrites the file in printed form because one
        // record was not.
        ASSERT_TRUE(delete_record(paths(), kCollection, "not there"));
        EXPECT_EQ(bytes(), printed(expected));
    }
}

TEST_F(ByteIdentity, AWholeHandEditedFileIsRewrittenPrinted) {
    // A leading blank, compact records, an escaped é, keys out of printed order and trailing blank
    // lines all disappear when the next upsert rewrites the whole file.
    const std::string text = " \n[{\"id\":\"b\",\"createdAt\":\"2025-01-01T00:00:00.000Z\",\"t\":\"caf\\u00e9\"},"
                             "{\"createdAt\":\"2025-02-01T00:00:00.000Z\",\"id\":\"a\"}]\n\n";
    store_text(text);
    ASSERT_TRUE(upsert_record(paths(), kCollection, {{"id", "c"}}));
    EXPECT_EQ(bytes(), printed(Json::array({{{"id", "b"}, {"createdAt", "2025-01-01T00:00:00.000Z"}, {"t", "café"}},
                                            {{"id", "a"}, {"createdAt", "2025-02-01T00:00:00.000Z"}},
                                            {{"id", "c"}}})));
}

// Random values printed as the store prints them are recognised as printed; the same values
// with any white space changed are not, and read back equal.
class RandomValues {
public:
    // A fixed seed makes the generated values repeatable, so a failing seed can be replayed.
    explicit RandomValues(unsigned seed) : m_random(seed) {}

    Json value(int depth) {
        // Below depth 5 all eight kinds can be drawn; past depth 4 only kinds 0 to 5, which
        // excludes arrays and objects and so bounds the nesting.
        switch (pick(depth > 4 ? 6 : 8)) {
        case 0: return nullptr;
        case 1: return pick(2) == 0;
        // The difference of two 32-bit draws gives signed integers on both sides of zero, each
        // below 2^32 in size.
        case 2: return static_cast<std::int64_t>(m_random()) - static_cast<std::int64_t>(m_random());
        // A value in ±1e6 scaled by 10^k, with k from -20 to 20, spreads magnitudes across many
        // exponents.
        case 3: return std::uniform_real_distribution<double>(-1e6, 1e6)(m_random) * std::pow(10.0, pick(41) - 20.0);
        case 4:
        case 5: return text();
        case 6: {
            Json array = Json::array();
            for (int i = pick(4); i > 0; --i) array.push_back(value(depth + 1));
            return array;
        }
        default: {
            Json object = Json::object();
            // A repeated random key overwrites the earlier member, so an object can end up with
            // fewer members than were drawn.
            for (int i = pick(5); i > 0; --i) object[text()] = value(depth + 1);
            return object;
        }
        }
    }

private:
    int pick(int below) { return std::uniform_int_distribution<int>(0, below - 1)(m_random); }

    std::string text() {
        // The pieces cover quotes, backslash, controls, DEL, multibyte UTF-8 and the field names
        // id and createdAt, so keys can collide with fields the store treats specially.
        static const char* kPieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f", "é", "会", "😀", "id", "createdAt"};
        std::string text;
        // Zero to five pieces, so an empty string is possible.
        for (int i = pick(6); i > 0; --i) text += kPieces[pick(std::size(kPieces))];
        return text;
    }

    std::mt19937 m_random;
};

TEST_F(ByteIdentity, RandomValuesRoundTrip) {
    // A fresh seed each run, shown in any failure message so the run can be replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    RandomValues random(seed);
    for (int round = 0; round < 300; ++round) {
        Json records = Json::array();
        for (int i = 0; i < 4; ++i) records.push_back(random.value(1));
        const std::string text = printed(records);
        auto scanned = scan_collection(text);
        ASSERT_TRUE(scanned) << text;
        for (const ScannedRecord& record : *scanned) EXPECT_TRUE(record.canonical) << text;

        // The same records compact: none is in the printed form unless it is a scalar or empty.
        const std::string compact = records.dump();
        auto compact_scan = scan_collection(compact);
        ASSERT_TRUE(compact_scan) << compact;
        for (std::size_t i = 0; i < records.size(); ++i) {
            // The compact and printed texts agree only for scalars and empty containers, and only
            // those count as printed in compact text.
            const bool same = records[i].dump() == records[i].dump(2);
            EXPECT_EQ((*compact_scan)[i].canonical, same) << records[i].dump();
        }
        store_text(compact);
        // No generated string can equal this id, since no piece contains "n", so the delete only
        // rewrites the compact file.
        ASSERT_TRUE(delete_record(paths(), kCollection, "\x01 not an id"));
        // The rewrite must match the printed text byte for byte.
        ASSERT_EQ(bytes(), text);
    }
}

}  // namespace
}  // namespace quarn::local_store::testing
