/*
 * Exercises list, find, upsert, patch and delete on one collection, using a fixture that writes
 * the index directly and reads it back both as stored and through listing. The tests pin which
 * collection names are refused, the listing order by createdAt, how ids are matched, what each
 * operation does with a missing or duplicated id, and that an unreadable collection fails every
 * operation without writing, while an object file is moved aside so the collection starts again.
 */
#include "store_test_support.h"

namespace quarn::local_store::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kCollection = "local-todos";

// store replaces the index with the given array; stored reads the file in stored order; listed
// goes through list_records and its ordering.
class RecordOperations : public StoreTest {
protected:
    void store(const Json& records) {
        ASSERT_TRUE(write_records(index_of(kCollection), {records.begin(), records.end()}));
    }
    Json stored() {
        auto records = read_records(index_of(kCollection));
        EXPECT_TRUE(records) << records.error();
        // A failed read is recorded and gives a null value, so the comparison that follows fails
        // instead of the test stopping.
        return records ? Json(*records) : Json();
    }
    Json listed() {
        auto records = list_records(paths(), kCollection);
        EXPECT_TRUE(records) << records.error();
        return records ? Json(*records) : Json();
    }
};

TEST_F(RecordOperations, NeverWrittenCollectionListsEmptyAndLeavesItsFolder) {
    EXPECT_EQ(listed(), Json::array());
    // Listing a never-written collection creates its folder but writes no index into it.
    EXPECT_TRUE(fs::is_directory(data_dir() / kCollection));
    EXPECT_TRUE(entries_of(data_dir() / kCollection).empty());
}

TEST_F(RecordOperations, InvalidCollectionNamesAreRefused) {
    // Empty names, dot names and any name with a slash are refused, and the "../outside" attempt
    // must not create anything beside the data folder.
    for (const char* name : {"", ".", "..", "../outside", "a/b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(collection_index_path(paths(), name));
    }
    EXPECT_FALSE(fs::exists(m_root / "data" / "outside"));
}

TEST_F(RecordOperations, ListingOrder) {
    // Expected order: records with a string createdAt come newest first, and equal stamps keep
    // their stored order; records without a string stamp, including non-objects and numeric or
    // null stamps, follow in stored order. In the second case a and b share a stamp so a stays
    // ahead, and n2's 17 and n3's null count as no stamp.
    struct Case {
        const char* name;
        Json stored;
        std::vector<std::string> listed_ids;
    } cases[] = {
        {"earlier, none, later",
         Json::array({{{"id", "earlier"}, {"createdAt", "2025-01-01T00:00:00.000Z"}},
                      {{"id", "none"}},
                      {{"id", "later"}, {"createdAt", "2025-06-01T00:00:00.000Z"}}}),
         {"later", "earlier", "none"}},
        {"equal stamps and several without keep stored order",
         Json::array({{{"id", "n1"}},
                      {{"id", "a"}, {"createdAt", "2025-01-01T00:00:00.000Z"}},
                      {{"id", "n2"}, {"createdAt", 17}},
                      {{"id", "b"}, {"createdAt", "2025-01-01T00:00:00.000Z"}},
                      "not an object",
                      {{"id", "n3"}, {"createdAt", nullptr}}}),
         {"a", "b", "n1", "n2", "", "n3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store(c.stored);
        std::vector<std::string> ids;
        // A record that is not an object shows up as "" in the id list.
        for (const Json& record : listed()) ids.push_back(record.is_object() ? record.value("id", "") : "");
        EXPECT_EQ(ids, c.listed_ids);
        // Listing must leave the file exactly as stored, so the sort is not written back.
        EXPECT_EQ(stored(), c.stored);
    }
}

TEST_F(RecordOperations, UpsertReplacesInPlaceOrAppends) {
    store(Json::array({{{"id", "a"}, {"v", 1}}, {{"id", "b"}, {"v", 1}}, {{"id", "c"}, {"v", 1}}}));
    Json replacement = {{"id", "b"}, {"v", 2}};
    auto result = upsert_record(paths(), kCollection, replacement);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, replacement);
    // An empty string still counts as an id; it matches no record here, so the record is appended
    // last.
    ASSERT_TRUE(upsert_record(paths(), kCollection, {{"id", ""}, {"v", 3}}));
    EXPECT_EQ(stored(), Json::array({{{"id", "a"}, {"v", 1}},
                                     {{"id", "b"}, {"v", 2}},
                                     {{"id", "c"}, {"v", 1}},
                                     {{"id", ""}, {"v", 3}}}));
}

TEST_F(RecordOperations, UpsertWithoutIdStringTouchesNothing) {
    std::string before = "[\n  1\n]";
    write_bytes(index_of(kCollection), before);
    // A numeric id, a missing id, a null id, an array and a bare string all lack a string id.
    for (const Json& record : {Json{{"id", 7}}, Json{{"name", "x"}}, Json{{"id", nullptr}}, Json::array({"id"}),
                               Json("id")}) {
        SCOPED_TRACE(record.dump());
        auto result = upsert_record(paths(), kCollection, record);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "Record id is required");
        EXPECT_EQ(read_bytes(index_of(kCollection)), before);
    }
    // Not even the data folder is resolved.
    fs::remove_all(data_dir());
    // With the data folder gone, the refused upsert must not recreate it, so the id check runs
    // before any path is resolved.
    EXPECT_FALSE(upsert_record(paths(), kCollection, Json{{"id", 7}}));
    EXPECT_FALSE(fs::exists(data_dir()));
}

TEST_F(RecordOperations, PatchSetsTopLevelFields) {
    store(Json::array({{{"id", "a"}, {"keep", 1}, {"nested", {{"x", 1}, {"y", 2}}}, {"gone", "v"}}}));
    // Patch sets top-level keys only: "nested" is replaced whole (y is lost), null is stored as a
    // value rather than removing "gone", and "new" is added.
    auto result = patch_record(paths(), kCollection, "a", {{"nested", {{"x", 9}}}, {"gone", nullptr}, {"new", true}});
    ASSERT_TRUE(result) << result.error();
    Json expected = {{"id", "a"}, {"keep", 1}, {"nested", {{"x", 9}}}, {"gone", nullptr}, {"new", true}};
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, expected);
    EXPECT_EQ(stored(), Json::array({expected}));
}

TEST_F(RecordOperations, PatchOfAMissingIdWritesNothing) {
    // A patch that finds nothing must leave this hand-written text unchanged.
    std::string before = "[\n  {\"id\": \"a\"}\n]";  // not in the written form, so a rewrite would show
    write_bytes(index_of(kCollection), before);
    auto result = patch_record(paths(), kCollection, "missing", {{"x", 1}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(read_bytes(index_of(kCollection)), before);
    // A patch that is not an object is refused, even for an id that exists.
    EXPECT_FALSE(patch_record(paths(), kCollection, "a", Json::array({1})));
}

TEST_F(RecordOperations, DeleteOfAMissingIdRewritesTheFile) {
    // Delete writes even when nothing matches: with no file it writes "[]".
    ASSERT_TRUE(delete_record(paths(), kCollection, "missing"));
    EXPECT_EQ(read_bytes(index_of(kCollection)), "[]");

    // A compact file is rewritten in the store's pretty form, which shows the delete wrote.
    write_bytes(index_of(kCollection), "[{\"id\": \"a\"}]");
    ASSERT_TRUE(delete_record(paths(), kCollection, "missing"));
    EXPECT_EQ(read_bytes(index_of(kCollection)), "[\n  {\n    \"id\": \"a\"\n  }\n]");
}

// With two records sharing an id, find returns second, the later one in the file and also the
// newer stamp; upsert and patch change only the first; delete removes both.
TEST_F(RecordOperations, DuplicateIds) {
    const Json first = {{"id", "dup"}, {"n", 1}, {"createdAt", "2025-01-01T00:00:00.000Z"}};
    const Json other = {{"id", "other"}};
    const Json second = {{"id", "dup"}, {"n", 2}, {"createdAt", "2025-02-01T00:00:00.000Z"}};
    const Json records = Json::array({first, other, second});

    store(records);
    auto found = find_record(paths(), kCollection, "dup");
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->value_or(Json()), second);

    ASSERT_TRUE(upsert_record(paths(), kCollection, {{"id", "dup"}, {"n", 3}}));
    EXPECT_EQ(stored(), Json::array({{{"id", "dup"}, {"n", 3}}, other, second}));

    store(records);
    ASSERT_TRUE(patch_record(paths(), kCollection, "dup", {{"n", 4}}));
    Json patched = first;
    patched["n"] = 4;
    EXPECT_EQ(stored(), Json::array({patched, other, second}));

    store(records);
    ASSERT_TRUE(delete_record(paths(), kCollection, "dup"));
    EXPECT_EQ(stored(), Json::array({other}));
}

TEST_F(RecordOperations, FindMatchesIdsByExactText) {
    // Ids match only as exact strings: case matters, "a" is not a prefix match, a numeric id 1 is
    // not found by "1", and the bare string "ab" is not a record.
    store(Json::array({{{"id", 1}}, {{"id", "Ab"}}, {{"id", "ab"}, {"v", 1}}, "ab"}));
    struct Case {
        const char* id;
        Json expected;
    } cases[] = {{"ab", {{"id", "ab"}, {"v", 1}}}, {"Ab", {{"id", "Ab"}}}, {"1", nullptr}, {"a", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto found = find_record(paths(), kCollection, c.id);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->value_or(Json()), c.expected);
    }
}

TEST_F(RecordOperations, UnreadableCollectionFailsEveryOperationWithoutWriting) {
    // A UTF-8 fault is the kind that leaves the file in place, so every operation fails and
    // nothing is written.
    write_bytes(index_of(kCollection), "[\"\xFF\"]");
    EXPECT_FALSE(list_records(paths(), kCollection));
    EXPECT_FALSE(find_record(paths(), kCollection, "a"));
    EXPECT_FALSE(upsert_record(paths(), kCollection, {{"id", "a"}}));
    EXPECT_FALSE(patch_record(paths(), kCollection, "a", Json::object()));
    EXPECT_FALSE(delete_record(paths(), kCollection, "a"));
    EXPECT_EQ(read_bytes(index_of(kCollection)), "[\"\xFF\"]");
}

TEST_F(RecordOperations, ObjectFileIsMovedAsideAndTheCollectionStartsAgain) {
    write_bytes(index_of(kCollection), "{}");
    // The first read moves the object file aside and reports where it was preserved.
    auto result = list_records(paths(), kCollection);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("; preserved as "), std::string::npos) << result.error();
    // With the file moved aside, the collection now lists as empty.
    EXPECT_EQ(listed(), Json::array());
    // An upsert then starts a fresh array holding only the new record.
    ASSERT_TRUE(upsert_record(paths(), kCollection, {{"id", "a"}}));
    EXPECT_EQ(stored(), Json::array({{{"id", "a"}}}));
}

}  // namespace
}  // namespace quarn::local_store::testing
