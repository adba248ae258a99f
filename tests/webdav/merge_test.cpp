// The record merge, its hashes and canonical text, the manifest and the settings decision.
#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/json.h"
#include "webdav/webdav.h"

namespace quarn::webdav {
namespace {

using Records = std::vector<Json>;
// An empty list of local-only keys, so every hash below covers the whole record.
const std::vector<std::string> kNoKeys;

Json todo(std::string id, std::string title, std::string updated = "2026-01-01T00:00:00.000Z") {
    return Json{{"id", std::move(id)}, {"title", std::move(title)}, {"updatedAt", std::move(updated)}};
}
// Hash of a whole record, used to build the expected hashes below.
std::string h(const Json& record) { return record_hash(record, kNoKeys); }

TEST(CanonicalJson, SortsKeysEscapesMinimallyAndWritesNumbersPlainly) {
    struct Case {
        std::string json;
        std::string canonical;
    };
    for (const Case& c : {
             Case{R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
             Case{R"({"Z":0,"a":0,"é":0})", R"({"Z":0,"a":0,"é":0})"},
             Case{R"("a\"b\\c\/d\b\t\n\f\r\u0001\u001f é")", "\"a\\\"b\\\\c/d\\b\\t\\n\\f\\r\\u0001\\u001f é\""},
             Case{"[1.0,2.5,-0.125,18446744073709551615,-9223372036854775808,0.1]",
                  "[1.0,2.5,-0.125,18446744073709551615,-9223372036854775808,0.1]"},
             Case{"{ \"k\" : { \"y\" : 1 , \"x\" : 2 } }", R"({"k":{"x":2,"y":1}})"},
         }) {
        auto parsed = json::parse(c.json);
        ASSERT_TRUE(parsed) << c.json;
        EXPECT_EQ(canonical_json(*parsed), c.canonical) << c.json;
    }
}

// Key order in the input does not change the hash, and listed local-only keys are removed before
// hashing; the result is 64 hex digits.
TEST(RecordHash, IsTheSha256OfTheCanonicalTextWithoutLocalOnlyKeys) {
    Json record = Json::parse(R"({"title":"x","id":"todo:1","device":"laptop"})");
    EXPECT_EQ(h(record), core::sha256_hex(R"({"device":"laptop","id":"todo:1","title":"x"})"));
    const std::vector<std::string> keys{"device"};
    EXPECT_EQ(record_hash(record, keys), core::sha256_hex(R"({"id":"todo:1","title":"x"})"));
    EXPECT_EQ(h(Json::parse(R"({"id":"todo:1","title":"x"})")), h(Json::parse(R"({"title":"x","id":"todo:1"})")));
    EXPECT_EQ(h(record).size(), 64u);
}

TEST(MergeRecords, AllEmptyChangesNothing) {
    MergeOutcome out = merge_records({}, {}, {}, kNoKeys);
    EXPECT_TRUE(out.local.empty() && out.remote.empty() && out.hashes.empty());
    EXPECT_EQ(out.kept_local + out.kept_remote + out.deletions + out.conflicts, 0u);
    EXPECT_FALSE(out.local_changed || out.remote_changed);
}

TEST(MergeRecords, AFirstSynchronisationSendsEveryLocalRecordOnce) {
    Records local{todo("todo:1", "a"), todo("todo:2", "b"), todo("todo:1", "a2")};
    MergeOutcome out = merge_records(local, {}, {}, kNoKeys);
    EXPECT_EQ(out.kept_local, 2u);
    EXPECT_EQ(out.remote, (Records{todo("todo:1", "a2"), todo("todo:2", "b")}));
    EXPECT_EQ(out.hashes, (RecordHashes{{"todo:1", h(todo("todo:1", "a2"))}, {"todo:2", h(todo("todo:2", "b"))}}));
    EXPECT_TRUE(out.remote_changed);
    EXPECT_FALSE(out.local_changed);
}

// Each row: one id, with its local and remote versions and last hash (any may be missing).
TEST(MergeRecords, EachCaseOfTheThreeWayTable) {
    // base matches the last synced hash. mine and theirs are changed versions, with theirs dated
    // later than mine, and old_theirs is a remote change dated earlier than mine.
    const Json base = todo("t", "base", "2026-01-01T00:00:00.000Z");
    const Json mine = todo("t", "mine", "2026-02-01T00:00:00.000Z");
    const Json theirs = todo("t", "theirs", "2026-03-01T00:00:00.000Z");
    const Json old_theirs = todo("t", "theirs", "2026-01-15T00:00:00.000Z");
    struct Case {
        const char* what;
        std::optional<Json> local, remote;
        std::optional<std::string> last;
        std::optional<Json> kept;
        std::uint64_t kept_local, kept_remote, deletions, conflicts;
        bool local_changed, remote_changed;
    };
    // A side whose hash equals the last hash counts as unchanged, so the other side's change or
    // deletion wins. With no last hash, a lone record is new and two different records are a
    // conflict. When both sides changed, the later updatedAt wins: theirs beats mine, but mine
    // beats old_theirs.
    const Case cases[] = {
        {"deleted on the server, unchanged here", base, {}, h(base), {}, 0, 0, 1, 0, true, false},
        {"changed here, deleted on the server", mine, {}, h(base), mine, 1, 0, 0, 0, false, true},
        {"new here", mine, {}, {}, mine, 1, 0, 0, 0, false, true},
        {"deleted here, unchanged on the server", {}, base, h(base), {}, 0, 0, 1, 0, false, true},
        {"deleted here, changed on the server", {}, theirs, h(base), theirs, 0, 1, 0, 0, true, false},
        {"new on the server", {}, theirs, {}, theirs, 0, 1, 0, 0, true, false},
        {"alike on both sides, whatever the last hash", mine, mine, h(theirs), mine, 0, 0, 0, 0, false, false},
        {"changed here only", mine, base, h(base), mine, 1, 0, 0, 0, false, true},
        {"changed on the server only", base, theirs, h(base), theirs, 0, 1, 0, 0, true, false},
        {"changed on both: the later wins", mine, theirs, h(base), theirs, 0, 1, 0, 1, true, false},
        {"changed on both: the later wins here", mine, old_theirs, h(base), mine, 1, 0, 0, 1, false, true},
        {"no last hash: a conflict", mine, theirs, {}, theirs, 0, 1, 0, 1, true, false},
    };
    // After each merge both sides hold the same record, or none after a deletion. hashes holds the
    // kept record's hash, and the counts show which side supplied it.
    for (const Case& c : cases) {
        Records local, remote;
        if (c.local) local.push_back(*c.local);
        if (c.remote) remote.push_back(*c.remote);
        RecordHashes last;
        if (c.last) last["t"] = *c.last;
        MergeOutcome out = merge_records(local, remote, last, kNoKeys);
        Records kept;
        if (c.kept) kept.push_back(*c.kept);
        EXPECT_EQ(out.local, kept) << c.what;
        EXPECT_EQ(out.remote, kept) << c.what;
        const RecordHashes hashes = c.kept ? RecordHashes{{"t", h(*c.kept)}} : RecordHashes{};
        EXPECT_EQ(out.hashes, hashes) << c.what;
        EXPECT_EQ(out.kept_local, c.kept_local) << c.what;
        EXPECT_EQ(out.kept_remote, c.kept_remote) << c.what;
        EXPECT_EQ(out.deletions, c.deletions) << c.what;
        EXPECT_EQ(out.conflicts, c.conflicts) << c.what;
        EXPECT_EQ(out.local_changed, c.local_changed) << c.what;
        EXPECT_EQ(out.remote_changed, c.remote_changed) << c.what;
    }
}

// Times compare as plain text, and equal times favour local. A missing updatedAt falls back to
// createdAt, and a record with neither has an empty time that loses to any text. An updatedAt that
// is not text counts as empty, without looking at createdAt. A trailing Z makes the longer text
// the later one.
TEST(MergeRecords, ConflictTimeStampsCompareAsText) {
    struct Case {
        Json local, remote;
        bool local_wins;
    };
    const Json no_time = Json{{"id", "t"}, {"title", "a"}};
    for (const Case& c : {
             Case{todo("t", "a", "2026-01-01T00:00:00.000Z"), todo("t", "b", "2026-01-01T00:00:00.000Z"), true},
             Case{no_time, todo("t", "b", "2026-01-01T00:00:00.000Z"), false},
             Case{Json{{"id", "t"}, {"createdAt", "2026-05-01"}}, Json{{"id", "t"}, {"createdAt", "2026-04-01"}}, true},
             // updatedAt present but not a text: the empty time, createdAt not looked at.
             Case{Json{{"id", "t"}, {"updatedAt", 5}, {"createdAt", "2030"}}, Json{{"id", "t"}, {"createdAt", "2000"}},
                  false},
             Case{Json{{"id", "t"}, {"updatedAt", "2026-01-01T00:00:00.000Z"}},
                  Json{{"id", "t"}, {"updatedAt", "2026-01-01T00:00:00.000"}}, true},
         }) {
        MergeOutcome out = merge_records({c.local}, {c.remote}, {}, kNoKeys);
        EXPECT_EQ(out.conflicts, 1u);
        EXPECT_EQ(out.local, (Records{c.local_wins ? c.local : c.remote})) << c.local.dump() << c.remote.dump();
    }
}

// device is left out of the hash, so the local record still matches the last hash and the remote
// change wins. The kept local copy keeps its own device value, while the remote copy never carries
// the key.
TEST(MergeRecords, LocalOnlyKeysStayOnThisDevice) {
    const std::vector<std::string> keys{"device"};
    Json local = Json{{"id", "t"}, {"title", "old"}, {"device", "laptop"}};
    Json remote = Json{{"id", "t"}, {"title", "new"}};
    RecordHashes last{{"t", record_hash(local, keys)}};
    MergeOutcome out = merge_records({local}, {remote}, last, keys);
    EXPECT_EQ(out.local, (Records{Json{{"id", "t"}, {"title", "new"}, {"device", "laptop"}}}));
    EXPECT_EQ(out.remote, (Records{remote}));
    EXPECT_EQ(out.kept_remote, 1u);
    // A first push sends the record without the key.
    EXPECT_EQ(merge_records({local}, {}, {}, keys).remote, (Records{Json{{"id", "t"}, {"title", "old"}}}));
}

// Records without a text id get no hash and set no change flag: the id may be missing or numeric,
// or the record may not be an object. Each side keeps them after its records with ids, in their
// original order.
TEST(MergeRecords, RecordsWithoutATextIdStayOnTheirSideAndChangeNothing) {
    Json loose_local = Json{{"title", "no id"}};
    Json numeric_id = Json{{"id", 7}, {"title", "numeric"}};
    Json loose_remote = Json::array({1, 2});
    MergeOutcome out = merge_records({loose_local, todo("a", "x"), numeric_id}, {loose_remote, todo("a", "x")},
                                     {{"a", h(todo("a", "x"))}}, kNoKeys);
    EXPECT_EQ(out.local, (Records{todo("a", "x"), loose_local, numeric_id}));
    EXPECT_EQ(out.remote, (Records{todo("a", "x"), loose_remote}));
    EXPECT_FALSE(out.local_changed);
    EXPECT_FALSE(out.remote_changed);
    EXPECT_EQ(out.hashes.size(), 1u);
}

// The same records in another order count as no change on either side.
TEST(MergeRecords, OrderAloneIsNoChange) {
    Records a{todo("1", "x"), todo("2", "y")};
    Records b{todo("2", "y"), todo("1", "x")};
    MergeOutcome out = merge_records(a, b, {}, kNoKeys);
    EXPECT_FALSE(out.local_changed || out.remote_changed);
    EXPECT_EQ(out.kept_local + out.kept_remote + out.conflicts, 0u);
}

// schemaVersion and stores are required, and the version must be non-negative. stores must be an
// object of string hashes, and nothing may follow the JSON. A null settingsHash reads as none, and
// unknown keys are ignored.
TEST(SyncManifest, ReadsTheRequiredKeysAndWritesTheListedOrder) {
    auto read = json::decode_text<SyncManifest>(
        R"({"stores":{"todos":{"a":"h1"}},"schemaVersion":1,"settingsHash":null,"extra":[1]})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->stores.at("todos").at("a"), "h1");
    EXPECT_FALSE(read->settings_hash);
    for (std::string bad : {R"({"stores":{}})", R"({"schemaVersion":1})", R"({"schemaVersion":-1,"stores":{}})",
                            R"({"schemaVersion":1,"stores":{"todos":{"a":1}}})", "[]x", R"({"schemaVersion":1,"stores":[]})"})
        EXPECT_FALSE(json::decode_text<SyncManifest>(bad)) << bad;
    // manifest_text writes compact JSON with keys in a fixed order and null for a missing settings
    // hash; an empty exported time stays an empty string.
    SyncManifest manifest;
    manifest.schema_version = 1;
    manifest.stores["todos"] = {{"a", "h1"}};
    manifest.settings_exported_at = "";
    manifest.updated_at = "2026-01-01T00:00:00.000Z";
    EXPECT_EQ(manifest_text(manifest), R"({"schemaVersion":1,"stores":{"todos":{"a":"h1"}},"settingsHash":null,)"
                                       R"("settingsExportedAt":"","updatedAt":"2026-01-01T00:00:00.000Z"})");
}

// Only the top-level exportedAt is dropped before hashing, while a nested one stays; a value that
// is not an object comes back unchanged.
TEST(SettingsHash, LeavesOutTheTopLevelExportedAtOnly) {
    Json a = Json::parse(R"({"theme":"dark","exportedAt":"2026-01-01","nested":{"exportedAt":"x"}})");
    Json b = Json::parse(R"({"nested":{"exportedAt":"x"},"theme":"dark","exportedAt":"2027-01-01"})");
    EXPECT_EQ(settings_hash(a), settings_hash(b));
    EXPECT_EQ(settings_hash(a), core::sha256_hex(R"({"nested":{"exportedAt":"x"},"theme":"dark"})"));
    EXPECT_EQ(strip_exported_at(Json("exportedAt")), Json("exportedAt"));
}

TEST(SettingsDecision, FollowsTheLocalRemoteAndLastHashes) {
    using A = SettingsAction;
    using Hash = std::optional<std::string>;
    struct Case {
        Hash local, remote, last;
        SettingsAction action;
        bool conflict;
    };
    const Hash none;
    // If both hashes match, nothing happens. If local still equals the last hash, the remote
    // version or its deletion is taken. With no last hash, two different hashes take the remote
    // without a conflict, and a local hash alone is uploaded. Otherwise the result is
    // upload_local, flagged as a conflict when the remote also moved away from the last hash or
    // was deleted.
    for (const Case& c : {
             Case{"m", "m", "m", A::none, false},
             Case{none, none, none, A::none, false},
             Case{"m", "r", "m", A::take_remote, false},
             Case{"m", none, "m", A::take_remote, false},  // deleted on the server
             Case{"l", "r", none, A::take_remote, false},
             Case{"l", none, none, A::upload_local, false},
             Case{"l", "m", "m", A::upload_local, false},
             Case{"l", "r", "m", A::upload_local, true},
             Case{"l", none, "m", A::upload_local, true},
             Case{none, "m", "m", A::upload_local, false},  // no local settings: nothing goes up
         }) {
        SettingsDecision d = decide_settings(c.local, c.remote, c.last);
        EXPECT_EQ(d.action, c.action) << c.local.value_or("-") << c.remote.value_or("-") << c.last.value_or("-");
        EXPECT_EQ(d.conflict, c.conflict) << c.local.value_or("-") << c.remote.value_or("-") << c.last.value_or("-");
    }
}

// Only a body that parses as one JSON object yields entries. A missing body, an array, a string,
// invalid text or trailing text all give an empty index. Trailing whitespace is accepted, and
// values of any type are kept. The output is compact, with keys sorted.
TEST(NotesIndex, ReadsOnlyObjectsAndWritesCompactSortedText) {
    EXPECT_TRUE(read_notes_index(std::nullopt).empty());
    for (std::string body : {"[]", "not json", "\"x\"", "{} x"}) EXPECT_TRUE(read_notes_index(body).empty()) << body;
    NotesIndex index = read_notes_index(R"({"b":{"title":"T","fileName":"b.md"},"a":5} )");
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(notes_index_text(index), R"({"a":5,"b":{"fileName":"b.md","title":"T"}})");
    EXPECT_EQ(notes_index_text({}), "{}");
}

TEST(NotesIndex, RemoteNamesNameOneFile) {
    // A remote name must be non-empty, not . or .., and free of slashes, backslashes and control
    // characters, NUL and DEL included. Dots, spaces, # and ? are allowed, and so is non-ASCII
    // text.
    for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
                            std::string("x\n"), std::string("a\0b", 3), std::string("\x7f")})
        EXPECT_FALSE(is_remote_file_name(bad)) << bad;
    for (std::string good : {"a.md", "...", ".hidden", "Ünïcode 笔记.md", "a b#1?.md"})
        EXPECT_TRUE(is_remote_file_name(good)) << good;
}

// A note keeps its stem plus .md unless another id holds that name in the previous index or in
// named. Then it gets a dash and the first six letters and digits of its id, so n_o-t.e:2abcdefg
// gives note2a, and an id with none gives an empty suffix. A fileName that is not text is ignored.
TEST(NotesIndex, FileNamesGiveWayToTheirOwnerWithAnIdSuffix) {
    NotesIndex previous{{"note-1", Json{{"fileName", "Plan.md"}}}, {"x", Json{{"fileName", 3}}}};
    std::map<std::string, std::string> none;
    EXPECT_EQ(note_file_name("note-1", "Plan", previous, none), "Plan.md");
    EXPECT_EQ(note_file_name("n_o-t.e:2abcdefg", "Plan", previous, none), "Plan-note2a.md");
    EXPECT_EQ(note_file_name("--", "Plan", previous, none), "Plan-.md");
    EXPECT_EQ(note_file_name("n2", "Other", previous, none), "Other.md");
    // A name given earlier in the same push is taken too.
    std::map<std::string, std::string> named{{"Other.md", "n2"}};
    EXPECT_EQ(note_file_name("n3", "Other", previous, named), "Other-n3.md");
}

// Voice memos of one day: ids that share their first six letters and digits, titles alike.
TEST(NotesIndex, NotesNeverShareAFileNameWhateverTheirIds) {
    struct Row {
        std::string id;
        std::string title;
        std::string name;
    };
    const std::vector<Row> rows = {
        {"memo-20260102-a", "语音备忘", "语音备忘.md"},
        {"memo-20260102-b", "语音备忘", "语音备忘-memo20.md"},
        {"memo-20260102-c", "语音备忘", "语音备忘-memo20260102c.md"},
        {"memo20260102c", "语音备忘", "语音备忘-memo20260102c-2.md"},
        {"memo-2026-0102c", "语音备忘", "语音备忘-memo20260102c-3.md"},
        {"--", "语音备忘", "语音备忘-.md"},
        {"++", "语音备忘", "语音备忘--2.md"},
    };
    NotesIndex previous;
    std::map<std::string, std::string> named;
    // b's six-character suffix memo20 is free. c finds it taken and uses all its letters and
    // digits, memo20260102c, and later ids that reduce to the same text get -2 and then -3. ++
    // gives an empty suffix like --, whose name is taken, so it also gets -2.
    for (const Row& row : rows) {
        const std::string name = note_file_name(row.id, row.title, previous, named);
        EXPECT_EQ(name, row.name) << row.id;
        named.emplace(name, row.id);
    }
    // An index where two notes hold one file: each moves to a name of its own.
    NotesIndex clash{{"memo-20260102-a", Json{{"fileName", "语音备忘.md"}}},
                     {"memo-20260102-b", Json{{"fileName", "语音备忘.md"}}}};
    // Two ids sharing one file in the index both give it up, since a name held by another id
    // counts as taken. a takes the six-character suffix, and b, finding that in repaired, takes
    // all its letters and digits.
    std::map<std::string, std::string> repaired;
    for (const std::string id : {"memo-20260102-a", "memo-20260102-b"})
        repaired.emplace(note_file_name(id, "语音备忘", clash, repaired), id);
    EXPECT_EQ(repaired, (std::map<std::string, std::string>{{"语音备忘-memo20.md", "memo-20260102-a"},
                                                            {"语音备忘-memo20260102b.md", "memo-20260102-b"}}));
}

}  // namespace
}  // namespace quarn::webdav
