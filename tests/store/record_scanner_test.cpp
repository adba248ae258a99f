// The scan of a collection file that arrives in pieces: wherever the text is cut, the records,
// their places and what the scan finds in them are those of the whole text.

#include <fmt/format.h>

#include "store/collection_text.h"
#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

using Json = nlohmann::json;

// One record as reported by the scanner: its offset in the whole text, its exact source text, the
// scanner's canonical flag, and its id and createdAt when found. The defaulted equality lets the
// result of one piece size be compared with another's.
struct Found {
    std::size_t offset;
    std::string text;
    bool canonical;
    std::optional<std::string> id;
    std::optional<std::string> created_at;
    bool operator==(const Found&) const = default;
};

// Feeds `text` in pieces of `piece` bytes, as the store's reader does with its buffer.
std::optional<std::vector<Found>> scan_in_pieces(const std::string& text, std::size_t piece) {
    // consumed counts bytes of text the scanner has accepted; available counts bytes delivered so
    // far, and it starts at zero, so the first step sees nothing.
    RecordScanner scanner;
    std::vector<Found> found;
    std::size_t consumed = 0;  // of the whole text
    std::size_t available = 0;
    for (;;) {
        const std::string unread = text.substr(consumed, available - consumed);
        // The unconsumed range is handed over again from its start each step; the second argument
        // tells the scanner no more text will come once every byte is delivered.
        RecordScanner::Step step = scanner.step(unread, available == text.size());
        switch (step.outcome) {
        // need_more: the scanner accepts step.consumed bytes and asks for more, so the next call
        // gets the rest plus up to one more piece, capped at the end of the text.
        case RecordScanner::Outcome::need_more:
            consumed += step.consumed;
            available = std::min(text.size(), available + piece);
            continue;
        case RecordScanner::Outcome::record:
            // The step's offset is relative to unread, so consumed is added to give the record's
            // place in the whole text.
            found.push_back({consumed + step.record.offset, unread.substr(step.record.offset, step.record.size),
                             step.record.canonical, step.record.id, step.record.created_at});
            consumed += step.consumed;
            continue;
        case RecordScanner::Outcome::end: return found;
        case RecordScanner::Outcome::unscannable: return std::nullopt;
        }
    }
}

TEST(RecordScanner, PiecesFindWhatTheWholeTextHolds) {
    const Json records = Json::array({
        {{"id", "a\\u00e9\"\n"}, {"createdAt", "2025-01-01T00:00:00.000Z"}, {"n", -12.5e-3}, {"t", true}},
        {{"id", "b"}, {"list", Json::array({nullptr, false, 1234567890123LL, "\x01 😀 会"})}, {"o", Json::object()}},
        "scalar",
        -0.0,
        1e300,
        Json::array(),
    });
    const std::string printed = records.dump(2);
    const std::string hand_edited = " [ {\"id\" : \"\\u0061\", \"n\":1.50e2 , \"s\":\"\\ud83d\\ude00\\/\"} ,\r\n\t17 , null,true ,[ ] ] \n";
    // Pretty printer output, hand-spaced text with tabs, CRLF and escapes, and empty or blank
    // collections; a piece as long as the text gives the reference scan in one call.
    for (const std::string& text : {printed, hand_edited, std::string("[]"), std::string("  "), std::string(" [ ] ")}) {
        SCOPED_TRACE(text);
        auto whole = scan_in_pieces(text, text.size());
        ASSERT_TRUE(whole);
        // Small piece sizes cut tokens, escapes and multi-byte characters at many different
        // points.
        for (std::size_t piece : {1u, 2u, 3u, 5u, 8u, 13u, 64u}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(scan_in_pieces(text, piece), whole);
        }
    }
}

TEST(RecordScanner, TextThatIsNotACollectionIsNotScannedInAnyPieces) {
    // Every text must fail: stray or missing commas, a broken literal, trailing text, an object, a
    // leading zero, unknown or lone-surrogate escapes, an out-of-range or unfinished number, a raw
    // control byte, a bad member, an unfinished array, and a NUL byte after, at the end of or
    // inside the array.
    for (const std::string& text : std::vector<std::string>{"[1,]", "[1 2]", "[\"a]", "[tru]", "[1] x", "{}", "[01]", "[\"\\x\"]", "[\"\\ud800\"]",
                             "[\"\\udc00\"]", "[1e999]", "[1.]", "[-]", "[\"\x01\"]", "[{\"a\" 1}]", "[{1: 2}]", "[",
                             std::string("[1]\0", 4), std::string("[1] \0", 5), std::string("[1\0]", 4)}) {
        SCOPED_TRACE(text);
        // Failure must not depend on where the text is cut, from single bytes to one whole piece.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, text.size()}) EXPECT_FALSE(scan_in_pieces(text, piece)) << piece;
    }
}

class LargeCollection : public StoreTest {};

// Files larger than the reader's buffer, with a record larger than it too: records cut by every
// refill are read, listed and written back exactly.
TEST_F(LargeCollection, RecordsAcrossAndBeyondTheReadBufferTravelWhole) {
    constexpr const char* kCollection = "local-transcriptions";
    Json records = Json::array();
    // Each record is at least 3000 + 97 * i bytes of text plus 1 to 37 lines of escaped and
    // non-ASCII text, so sizes vary and records fall across refills at different points.
    for (int i = 0; i < 400; ++i) {
        std::string text;
        for (int k = 0; k <= i % 37; ++k) text += fmt::format("段落 {} \"q\" \\ {}\n", i, k);
        records.push_back({{"id", fmt::format("r{}", i)},
                           {"createdAt", fmt::format("2025-01-{:02}T00:00:00.000Z", i % 28 + 1)},
                           {"n", i * 0.25},
                           {"text", std::string(3000 + 97 * i, static_cast<char>('a' + i % 26)) + text}});
    }
    // 3 << 20 is 3,145,728 bytes in one string of record 200.
    records[200]["huge"] = std::string(3 << 20, 'h');
    ASSERT_TRUE(write_records(index_of(kCollection), {records.begin(), records.end()}));
    // 4 << 20 is 4,194,304 bytes, so the file spans several refills.
    ASSERT_GT(fs::file_size(index_of(kCollection)), 4u << 20);

    auto found = find_record(paths(), kCollection, "r200");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->value_or(Json()), records[200]);
    auto listed = list_records(paths(), kCollection);
    ASSERT_TRUE(listed) << listed.error();
    auto text = list_records_text(paths(), kCollection);
    ASSERT_TRUE(text) << text.error();
    // list_records_text must give exactly the pretty text of the listed records, and the same
    // number of records as written.
    EXPECT_EQ(*text, Json(*listed).dump(2));
    EXPECT_EQ(Json::parse(*text).size(), records.size());

    // Patching the last record rewrites the whole file through the same reader.
    ASSERT_TRUE(patch_record(paths(), kCollection, "r399", {{"n", 1}}));
    records[399]["n"] = 1;
    // The rewritten file must equal the pretty dump of all records, so every record, including the
    // huge one, came through byte for byte.
    EXPECT_EQ(read_bytes(index_of(kCollection)), records.dump(2));
}

}  // namespace
}  // namespace quarn::local_store::testing
