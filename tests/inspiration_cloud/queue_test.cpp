// The cloud form of a note, the queue's merge table, and the hooks that follow saves and deletes.
#include "inspiration_cloud/cloud_test_support.h"

namespace quarn::inspiration_cloud::testing {
namespace {

// A minimal record for the queue, with a version only when one is given.
json record(const std::string& id, std::optional<json> version = std::nullopt) {
    json r = {{"id", id}, {"text", "t"}};
    if (version) r["version"] = *version;
    return r;
}

// Each case enqueues a change for note "n" at version 4 behind an unrelated operation. When an
// operation is already queued for "n", it has baseVersion 3 and attempts 2.
TEST(Queue, MergeTable) {
    struct Case {
        std::optional<std::string> queued;
        std::string kind;
        std::optional<std::string> result;  // kind afterwards; none when nothing is queued
        bool same_id;
    };
    // A create followed by a delete removes both. A delete followed by an update stays a delete.
    // Any kind followed by a create becomes a create.
    const Case cases[] = {
        {std::nullopt, "create", "create", false}, {std::nullopt, "update", "update", false},
        {std::nullopt, "delete", "delete", false}, {"create", "create", "create", true},
        {"create", "update", "create", true},      {"create", "delete", std::nullopt, false},
        {"update", "create", "create", true},      {"update", "update", "update", true},
        {"update", "delete", "delete", true},      {"delete", "create", "create", true},
        {"delete", "update", "delete", true},      {"delete", "delete", "delete", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queued.value_or("none") + " + " + c.kind);
        std::vector<json> ops = {{{"operationId", "op-other"}, {"kind", "update"}, {"entityId", "other"}}};
        if (c.queued)
            ops.push_back({{"operationId", "op-1"}, {"kind", *c.queued}, {"entityId", "n"}, {"baseVersion", 3},
                           {"attempts", 2}, {"queuedAt", "then"}});
        auto answer = enqueue_op(ops, c.kind, record("n", 4));
        ASSERT_EQ(answer.has_value(), c.result.has_value());
        // When the result is none, the queued create is removed, so only the unrelated operation
        // remains.
        ASSERT_EQ(ops.size(), c.result ? 2u : 1u);
        EXPECT_EQ(ops[0]["entityId"], "other") << "order kept";
        if (!c.result) continue;
        const json& op = ops[1];
        EXPECT_EQ(op, *answer);
        EXPECT_EQ(op["kind"], *c.result);
        if (c.queued) EXPECT_EQ(op["operationId"], "op-1") << "a replacing operation keeps the id";
        // Every enqueue refreshes queuedAt, whether it replaces an operation or adds one.
        EXPECT_NE(op["queuedAt"], "then");
        // A payload is carried unless the result is a delete that was asked for. For example, a
        // queued delete plus an update stays a delete and still carries the payload.
        EXPECT_EQ(op.contains("payload"), c.kind != "delete" || *c.result != c.kind);
        // The queued attempts and baseVersion survive only when changes merge into the same
        // operation. Example: update + delete is not merged this way, so attempts become 0 and
        // baseVersion is taken from the record, 4.
        const bool in_place = c.queued && (c.queued == "create" || c.kind == "update") && c.kind != "delete";
        EXPECT_EQ(op["attempts"], in_place ? 2 : 0);
        EXPECT_EQ(op["baseVersion"], in_place ? 3 : 4);
    }
    std::vector<json> ops;
    // A record with a non-string id is refused and leaves the queue unchanged.
    EXPECT_FALSE(enqueue_op(ops, "create", {{"id", 5}}));
    EXPECT_TRUE(ops.empty());
    // Integer versions pass through as the base, including 0 and -1. A non-integer version such as
    // 2.5 becomes null.
    for (const auto& [version, base] : std::vector<std::pair<json, json>>{{0, 0}, {-1, -1}, {2.5, nullptr}}) {
        ops.clear();
        EXPECT_EQ((*enqueue_op(ops, "create", record("x", version)))["baseVersion"], base);
    }
}

TEST(Queue, CloudForms) {
    // The cloud form drops version, audio and syncState, keeps the null text, and fills in
    // defaults for every field that is missing.
    EXPECT_EQ(to_server_record({{"id", "i"}, {"text", nullptr}, {"version", 3}, {"audio", {}}, {"syncState", "local"}}),
              json({{"id", "i"}, {"text", nullptr}, {"tags", json::array()}, {"transcript", ""}, {"transcriptStatus", "none"},
                    {"sensitivity", "normal"}, {"aiContextEnabled", true}, {"createdAt", nullptr}}));
    // Snake-case keys are accepted, but a camel-case key wins even when its value is null. A
    // missing version reads as 0, and unknown keys are dropped, always leaving 10 fields.
    json pulled = from_server_record({{"id", "i"}, {"created_at", "c"}, {"ai_context_enabled", false},
                                      {"transcriptStatus", nullptr}, {"transcript_status", "completed"}, {"extra", 1}});
    EXPECT_EQ(pulled["createdAt"], "c");
    EXPECT_EQ(pulled["aiContextEnabled"], false);
    EXPECT_EQ(pulled["transcriptStatus"], nullptr);
    EXPECT_EQ(pulled["version"], 0);
    EXPECT_EQ(pulled.size(), 10u);
    EXPECT_EQ(from_server_record({{"createdAt", "a"}, {"created_at", "b"}})["createdAt"], "a");
}

class Hooks : public CloudTest {};

TEST_F(Hooks, SavesAndDeletesQueueWhileBound) {
    // Saved while unbound: nothing is queued, but the note is deleted later to show how such a
    // note is queued.
    json unbound = ok("inspiration_save", {{"inspiration", {{"text", "before"}}}});
    ok("inspiration_cloud_bind", {{"userId", "u"}, {"apiBase", "https://n.example"}});
    EXPECT_FALSE(fs::exists(account("u") / "ops.json")) << "a save while unbound is never queued";

    json first = ok("inspiration_save", {{"inspiration", {{"text", "one"}}}});
    const std::string id = first["id"];
    json ops = file(account("u") / "ops.json");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["kind"], "create");
    EXPECT_EQ(ops[0]["payload"]["text"], "one");
    const json operation_id = ops[0]["operationId"];
    EXPECT_TRUE(operation_id.get<std::string>().starts_with("op-"));
    // The cloud cache mirrors the new note as local at version 0, while the collection record gets
    // no syncState.
    json cached = file(account("u") / "cache.json")["records"][0];
    EXPECT_EQ(cached["syncState"], "local");
    EXPECT_EQ(cached["version"], 0);
    EXPECT_FALSE(ok("inspiration_list")[0].contains("syncState")) << "the local record is left alone";

    // An edit before any push folds into the queued create: the same operation id carries the new
    // payload.
    ok("inspiration_save", {{"inspiration", {{"id", id}, {"text", "two"}}}});
    ops = file(account("u") / "ops.json");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["operationId"], operation_id);
    EXPECT_EQ(ops[0]["payload"]["text"], "two");

    EXPECT_EQ(ok("inspiration_delete", {{"id", id}}), nullptr);
    // Deleting a note that was never pushed cancels its create and also removes it from the cache.
    EXPECT_EQ(file(account("u") / "ops.json"), json::array()) << "a delete cancels a queued create";
    EXPECT_EQ(file(account("u") / "cache.json")["records"], json::array());

    // The note from before binding has no cache entry, so its delete is queued without a base
    // version or a payload.
    ok("inspiration_delete", {{"id", unbound["id"]}});
    ops = file(account("u") / "ops.json");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0]["kind"], "delete");
    EXPECT_EQ(ops[0]["baseVersion"], nullptr);
    EXPECT_FALSE(ops[0].contains("payload"));
}

// Eight saves race on separate threads. All eight operations and cache records must survive, so no
// write to the queue or the cache is lost.
TEST_F(Hooks, ConcurrentSavesLoseNoOperation) {
    ok("inspiration_cloud_bind", {{"userId", "u"}, {"apiBase", "https://n.example"}});
    std::vector<std::future<shell::ReplyOutcome>> calls;
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [this, i] {
            return invoke("inspiration_save", {{"inspiration", {{"text", "note " + std::to_string(i)}}}});
        }));
    for (auto& c : calls) EXPECT_TRUE(c.get().ok);
    EXPECT_EQ(file(account("u") / "ops.json").size(), 8u);
    EXPECT_EQ(file(account("u") / "cache.json")["records"].size(), 8u);
}

TEST_F(Hooks, PulledChangesReachTheCollection) {
    json kept = ok("inspiration_save", {{"inspiration", {{"text", "kept"}}}});
    json gone = ok("inspiration_save", {{"inspiration", {{"text", "gone"}}}});
    const fs::path media = data() / "inspirations";
    // A media folder for the deleted note, and an unrelated sibling that must survive.
    fs::create_directories(media / gone["id"].get<std::string>().substr(12));
    fs::create_directories(media / "other");
    CloudCache cache;
    cache.records.push_back({{"id", kept["id"]}, {"text", "from the cloud"}, {"serverRecord", {}}, {"serverVersion", 2}});
    cache.records.push_back({{"id", "inspiration:new"}, {"text", "new"}});
    // The upserts include an id with no cache record, which creates nothing. The deletes include
    // ids made of dots or an empty name, which must not resolve to any media folder.
    ASSERT_TRUE(apply_to_local_store(paths(), cache, {kept["id"], "inspiration:new", "inspiration:absent"},
                                     {gone["id"], "inspiration:..", "inspiration:", ".."}));
    json list = ok("inspiration_list");
    ASSERT_EQ(list.size(), 2u);
    std::set<std::string> ids;
    for (const json& r : list) ids.insert(r["id"]);
    EXPECT_EQ(ids, (std::set<std::string>{kept["id"], "inspiration:new"}));
    // Cloud-only fields such as serverRecord are stripped before records reach the collection.
    for (const json& r : list) EXPECT_FALSE(r.contains("serverRecord"));
    EXPECT_FALSE(fs::exists(media / gone["id"].get<std::string>().substr(12)));
    EXPECT_TRUE(fs::exists(media / "other")) << "hostile ids remove nothing";
    EXPECT_TRUE(fs::exists(media));
}

}  // namespace
}  // namespace quarn::inspiration_cloud::testing
