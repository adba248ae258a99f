// Nesting deeper than 128 levels (the collection's array counts as one) is refused: such a file
// is unreadable and set aside, and a record that would make one is not written.

#include <regex>

#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kCollection = "local-todos";

// A record nesting `levels` arrays (the record itself is the outermost).
Json nested(int levels) {
    // nested(1) is the empty array itself, and each pass wraps it once more, so nested(3) is
    // [[[]]].
    Json value = Json::array();
    for (int i = 1; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
}

// The same shape as text with no white space, so each level is one column: nested_text(2) is
// "[[]]".
std::string nested_text(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

class Nesting : public StoreTest {};

TEST_F(Nesting, FilesUpToTheLimitReadAndDeeperOnesAreSetAside) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> error;  // none: it reads
    } cases[] = {
        {"128 levels", nested_text(128), std::nullopt},
        {"129 levels", nested_text(129), "recursion limit exceeded at line 1 column 129"},
        {"deep inside a record",
         "[\n  {\n    \"id\": \"a\",\n    \"v\": " + nested_text(127) + "\n  }\n]",
         "recursion limit exceeded at line 4 column 136"},
        {"60,000 levels", nested_text(60000), "recursion limit exceeded at line 1 column 129"},
        {"deep after a syntax error", "[\n  x" + nested_text(200) + "\n]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path folder = m_root / "cases" / c.name;
        fs::create_directories(folder);
        fs::path file = folder / "index.json";
        write_bytes(file, c.text);
        auto records = read_records(file);
        // Checked by name: the x comes before the deep brackets, so the syntax error must be the
        // fault reported, not the depth.
        if (std::string_view(c.name) == "deep after a syntax error") {
            ASSERT_FALSE(records);
            EXPECT_NE(records.error().find("(expected value at line 2 column 3)"), std::string::npos) << records.error();
            continue;
        }
        // A readable file must give the same records the JSON library parses from the same text.
        if (!c.error) {
            ASSERT_TRUE(records) << records.error();
            EXPECT_EQ(Json(*records), Json::parse(c.text));
            continue;
        }
        ASSERT_FALSE(records);
        // The message names the file and carries the depth fault with its position.
        EXPECT_TRUE(records.error().starts_with("Local store " + file.string() + " is unreadable (" + *c.error + ")"))
            << records.error();
        // The file is gone from its name, so the next read starts from an empty collection.
        EXPECT_FALSE(fs::exists(file));
    }
}

TEST_F(Nesting, ARecordDeeperThanTheFileAllowsIsNotWritten) {
    // Collection array, record object and 126 arrays make 128 levels, exactly the limit, so this
    // write succeeds and gives the baseline bytes.
    ASSERT_TRUE(upsert_record(paths(), kCollection, {{"id", "a"}, {"v", nested(126)}}));
    const std::string before = read_bytes(index_of(kCollection));
    auto stored = read_records(index_of(kCollection));
    ASSERT_TRUE(stored) << stored.error();

    // Values are moved into place: copying one nested 60,000 levels deep would itself overflow.
    for (int levels : {127, 60000}) {
        // At 127 levels the value makes 129 in the file, one past the limit; 60,000 checks that a
        // very deep value is refused the same way.
        SCOPED_TRACE(levels);
        Json record = {{"id", "b"}};
        record["v"] = nested(levels);
        auto result = upsert_record(paths(), kCollection, std::move(record));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with("recursion limit exceeded")) << result.error();
        // A patch carrying the same value must be refused too.
        Json patch = Json::object();
        patch["v"] = nested(levels);
        EXPECT_FALSE(patch_record(paths(), kCollection, "a", patch));
        std::vector<Json> records;
        // As a whole record, levels + 1 arrays plus the collection array also exceed the limit
        // (127 gives 1 + 128 = 129).
        records.push_back(nested(levels + 1));
        EXPECT_FALSE(write_records(index_of(kCollection), records));
        // None of the three refused writes touched the stored file.
        EXPECT_EQ(read_bytes(index_of(kCollection)), before);
    }
}

}  // namespace
}  // namespace quarn::local_store::testing
