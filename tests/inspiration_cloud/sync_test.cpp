// The synchronisation run against the scripted notes service on loopback: pushes with media and
// de-duplication, pulls in pages, conflicts, a 401 that pauses, a hanging service, an endless feed,
// an upload address elsewhere, hostile server ids.
#include <thread>

#include "core/clock.h"
#include "core/text.h"
#include "inspiration_cloud/cloud_test_support.h"
#include "support/eventually.h"
#include "support/fake_cloud.h"

namespace quarn::inspiration_cloud::testing {
namespace {

using quarn::testing::FakeCloud;
using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using namespace std::chrono_literals;

// Fixture bound to the scripted service, with a trailing slash that binding trims away.
class Sync : public CloudTest {
protected:
    void SetUp() override {
        CloudTest::SetUp();
        ok("inspiration_cloud_bind", {{"userId", "u"}, {"apiBase", cloud_peer.base() + "/"}});
    }
    json sync() { return ok("inspiration_cloud_sync", {{"token", "secret-token"}}); }
    json note(json input) { return save(std::move(input)); }
    // Looks the note up through the list command and returns null when it is absent.
    json local(const std::string& id) {
        for (const json& r : ok("inspiration_list"))
            if (r["id"] == id) return r;
        return nullptr;
    }

    FakeCloud cloud_peer;
};

TEST_F(Sync, UnboundSkips) {
    ok("inspiration_cloud_unbind");
    EXPECT_EQ(invoke("inspiration_cloud_sync", {{"token", "t"}}).json, R"({"skipped":"unbound"})");
    EXPECT_EQ(cloud_peer.server().request_count(), 0u);
}

TEST_F(Sync, AnEmptyRunReadsTheFeedOnce) {
    auto answer = invoke("inspiration_cloud_sync", {{"token", "t"}});
    ASSERT_TRUE(answer.ok) << answer.json;
    // An empty run still adopts the service's cursor c0, and the reply lists its keys sorted.
    EXPECT_EQ(answer.json, R"({"appliedChanges":0,"conflicts":0,"cursor":"c0","deletedChanges":0,"error":null,)"
                           R"("paused":null,"pendingOps":0,"submitted":0})");
    ASSERT_EQ(cloud_peer.server().request_count(), 1u);
    EXPECT_EQ(cloud_peer.requests()[0].target, "/v1/sync");
    // Even a run with nothing to do writes all three account files.
    for (const char* name : {"cache.json", "ops.json", "status.json"}) EXPECT_TRUE(fs::exists(account("u") / name)) << name;
    EXPECT_EQ(ok("inspiration_cloud_status")["lastError"], nullptr);
}

TEST_F(Sync, PushesACreateWithItsMediaOnceThenAnUpdate) {
    // An upper-case extension still maps to image/jpeg in the prepare request.
    const fs::path picked = root / "a.JPG";
    write_bytes(picked, "jpeg bytes");
    json saved = note({{"text", "first"}, {"pendingImages", {{{"sourcePath", picked.string()}}}}});
    const std::string id = saved["id"];
    json result = sync();
    EXPECT_EQ(result["submitted"], 1);
    EXPECT_EQ(result["pendingOps"], 0);
    // Keeps only requests to the collection path itself, leaving out the per-note media paths
    // under it.
    std::vector<RecordedRequest> creates;
    for (auto& request : cloud_peer.requests("/v1/inspirations"))
        if (request.path() == "/v1/inspirations") creates.push_back(std::move(request));
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].method, "POST");
    EXPECT_EQ(creates[0].header("Authorization"), "Bearer secret-token");
    // Each push carries its queued operation id in the Operation-Id header.
    EXPECT_TRUE(creates[0].header("Operation-Id").value_or("").starts_with("op-"));
    EXPECT_EQ(json::parse(creates[0].body)["text"], "first");
    ASSERT_EQ(cloud_peer.uploads().size(), 1u);
    EXPECT_EQ(cloud_peer.uploads()[0].second, "jpeg bytes");
    // The note id contains a colon, so it is percent-encoded in the path.
    auto prepares = cloud_peer.requests("/v1/inspirations/" + core::percent_encode(id) + "/media/prepare");
    ASSERT_EQ(prepares.size(), 1u);
    EXPECT_EQ(json::parse(prepares[0].body)["content_type"], "image/jpeg");
    EXPECT_EQ(local(id)["syncState"], "synced");
    EXPECT_EQ(local(id)["version"], 1);
    // The uploaded media are recorded in media.json; this is what lets the next run skip the
    // unchanged image.
    EXPECT_EQ(file(account("u") / "media.json").size(), 1u);

    // Unchanged media are not sent again; a changed text goes out as an update.
    note({{"id", id}, {"text", "second"}, {"version", 1}});
    result = sync();
    EXPECT_EQ(result["submitted"], 1);
    EXPECT_EQ(cloud_peer.uploads().size(), 1u);
    EXPECT_EQ(cloud_peer.record(id).value()["text"], "second");
    EXPECT_EQ(cloud_peer.record(id).value()["version"], 2);
    EXPECT_EQ(local(id)["version"], 2);
}

// The service moves the record to version 5 while the local edit is still based on version 1, so
// the push conflicts. The operation leaves the queue, and the cache keeps the server's copy next
// to the local one.
TEST_F(Sync, AConflictOnBothSides) {
    json saved = note({{"text", "mine"}});
    const std::string id = saved["id"];
    sync();
    json theirs = cloud_peer.record(id).value();
    theirs["text"] = "theirs";
    theirs["version"] = 5;
    cloud_peer.put_record(theirs);
    note({{"id", id}, {"text", "mine again"}, {"version", 1}});
    json result = sync();
    EXPECT_EQ(result["conflicts"], 1);
    EXPECT_EQ(result["pendingOps"], 0);
    json cached = file(account("u") / "cache.json")["records"][0];
    EXPECT_EQ(cached["syncState"], "conflict");
    EXPECT_EQ(cached["serverVersion"], 5);
    EXPECT_EQ(cached["serverRecord"]["text"], "theirs");
    EXPECT_EQ(ok("inspiration_cloud_status")["recordStates"][id], "conflict");
}

TEST_F(Sync, UnauthorizedPausesAndKeepsTheQueue) {
    note({{"text", "x"}});
    // Every request answers 401.
    cloud_peer.intercept([](const RecordedRequest&) { return HttpReply::status_only(401, R"({"error":{"code":"expired"}})"); });
    json result = sync();
    EXPECT_EQ(result["paused"], "auth");
    EXPECT_EQ(result["pendingOps"], 1);
    // After the 401 the feed is not read. The pause does not count as an attempt, so the operation
    // stays queued with attempts 0.
    EXPECT_TRUE(cloud_peer.requests("/v1/sync").empty());
    json status = ok("inspiration_cloud_status");
    EXPECT_EQ(status["paused"], true);
    EXPECT_EQ(status["pendingOps"], 1);
    EXPECT_EQ(file(account("u") / "ops.json")[0]["attempts"], 0);
}

TEST_F(Sync, AFailedPushStaysQueuedAndTheFeedIsStillRead) {
    note({{"text", "x"}});
    cloud_peer.intercept([](const RecordedRequest& request) -> std::optional<HttpReply> {
        // Only pushes fail. The failure counts one attempt, and the feed is still read once.
        if (request.method == "POST") return HttpReply::status_only(500, R"({"error":{"code":"internal"}})");
        return std::nullopt;
    });
    json result = sync();
    EXPECT_EQ(result["error"], "network unavailable; operations stay pending");
    EXPECT_EQ(file(account("u") / "ops.json")[0]["attempts"], 1);
    EXPECT_EQ(cloud_peer.requests("/v1/sync").size(), 1u);
}

TEST_F(Sync, AHangingServiceTimesOut) {
    cloud_peer.intercept([](const RecordedRequest&) { return HttpReply::stall(); });
    core::ManualClock clock;
    core::ScopedClock scoped(clock);
    auto running = std::async(std::launch::async, [this] { return invoke("inspiration_cloud_sync", {{"token", "t"}}); });
    // The clock advances only once the request is in flight, so the timeout is measured from that
    // request. Each step adds 5 s of manual time, with up to 30 s of real time.
    ASSERT_TRUE(quarn::testing::eventually([&] { return cloud_peer.server().request_count() == 1; }));
    ASSERT_TRUE(quarn::testing::eventually([&] {
        clock.advance(5s);
        return running.wait_for(10ms) == std::future_status::ready;
    }, 30s));
    auto answer = running.get();
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_TRUE(json::parse(answer.json)["error"].get<std::string>().starts_with("network: ")) << answer.json;
}

TEST_F(Sync, PagesFollowTheCursorAndAnEndlessFeedEnds) {
    // Five deletes in pages of 2 take three feed requests (2, 2, 1), and the second request
    // carries cursor c2. All five become tombstones.
    for (int i = 0; i < 5; ++i)
        cloud_peer.add_change({{"entityType", "inspiration"}, {"entityId", "inspiration:gone-" + std::to_string(i)},
                               {"op", "delete"}, {"version", 3}, {"at", "t"}});
    cloud_peer.set_page_size(2);
    json result = sync();
    EXPECT_EQ(result["deletedChanges"], 5);
    EXPECT_EQ(result["cursor"], "c5");
    auto feed = cloud_peer.requests("/v1/sync");
    ASSERT_EQ(feed.size(), 3u);
    EXPECT_EQ(feed[1].target, "/v1/sync?cursor=c2");
    EXPECT_EQ(file(account("u") / "cache.json")["tombstones"].size(), 5u);

    cloud_peer.intercept([](const RecordedRequest& request) -> std::optional<HttpReply> {
        if (request.path() != "/v1/sync") return std::nullopt;
        // The feed claims more but never moves. The first request, from c5, yields "a/b="; the
        // second, from "a/b=", yields it again, so the run stops after two more requests.
        return HttpReply::ok(R"({"changes":[],"nextCursor":"a/b=","hasMore":true})", "application/json");
    });
    result = sync();
    EXPECT_EQ(result["cursor"], "a/b=");
    feed = cloud_peer.requests("/v1/sync");
    ASSERT_EQ(feed.size(), 5u) << "a cursor that does not move ends the run";
    // The cursor is percent-encoded in the query.
    EXPECT_EQ(feed[4].target, "/v1/sync?cursor=a%2Fb%3D");
}

TEST_F(Sync, AFailedFetchKeepsTheCursor) {
    cloud_peer.add_change({{"entityType", "inspiration"}, {"entityId", "inspiration:new"}, {"op", "upsert"}, {"version", 1}});
    cloud_peer.intercept([](const RecordedRequest& request) -> std::optional<HttpReply> {
        // Fetches of changed records fail while the feed still answers. The cursor stays empty so
        // the change is read again, and "?" stands in the error when the body gives no code.
        if (request.method == "GET" && request.path() != "/v1/sync") return HttpReply::status_only(500);
        return std::nullopt;
    });
    json result = sync();
    EXPECT_EQ(result["cursor"], "");
    EXPECT_EQ(result["error"], "server: HTTP 500: ?");
    cloud_peer.intercept(nullptr);
    cloud_peer.put_record({{"id", "inspiration:new"}, {"text", "from elsewhere"}, {"version", 1}});
    result = sync();
    EXPECT_EQ(result["cursor"], "c1");
    EXPECT_EQ(local("inspiration:new")["text"], "from elsewhere");
    EXPECT_EQ(local("inspiration:new")["syncState"], "synced");
}

TEST_F(Sync, PulledDeletesRemoveTheNoteButHostileIdsNothing) {
    // The comma expression writes the image first and then yields its path.
    json saved = note({{"text", "x"}, {"pendingImages", {{{"sourcePath", (write_bytes(root / "p.png", "p"), root / "p.png").string()}}}}});
    const std::string id = saved["id"];
    sync();
    fs::create_directories(media() / "other");
    // Ids that are empty, made of dots or containing a slash are ignored, so only the real delete
    // below is counted.
    for (const char* hostile : {"inspiration:..", "inspiration:", "..", "inspiration:../other", "a/b"})
        cloud_peer.add_change({{"entityType", "inspiration"}, {"entityId", hostile}, {"op", "delete"}});
    // Snake-case keys in a change are accepted.
    cloud_peer.add_change({{"entity_type", "inspiration"}, {"entity_id", id}, {"op", "delete"}, {"version", 2}});
    json result = sync();
    EXPECT_EQ(result["deletedChanges"], 1);
    EXPECT_EQ(local(id), nullptr);
    EXPECT_FALSE(fs::exists(media() / id.substr(12)));
    EXPECT_TRUE(fs::exists(media() / "other"));
}

TEST_F(Sync, TheTokenNeverLeavesTheService) {
    quarn::testing::ScriptedHttpServer elsewhere([](const RecordedRequest&) { return HttpReply::ok("{}"); });
    note({{"text", "x"}, {"pendingImages", {{{"sourcePath", (write_bytes(root / "p.png", "p"), root / "p.png").string()}}}}});
    // None of the three upload addresses is on the service's own origin. Each is refused before
    // any upload, and the create stays queued.
    for (const std::string upload_url : {":" + std::to_string(elsewhere.port()) + "/u", "@127.0.0.1:" + std::to_string(elsewhere.port()) + "/u",
                                         std::string(".evil.example/u")}) {
        // The lambda captures upload_url by reference; it is replaced on each pass before that
        // pass's run.
        cloud_peer.intercept([&](const RecordedRequest& request) -> std::optional<HttpReply> {
            if (!request.path().ends_with("/media/prepare")) return std::nullopt;
            return HttpReply::ok(json({{"mediaId", "m"}, {"uploadUrl", upload_url}, {"uploadTicket", "t"}}).dump(), "application/json");
        });
        json result = sync();
        EXPECT_EQ(result["error"], "media upload failed: server: upload address leaves the service") << upload_url;
        EXPECT_EQ(result["pendingOps"], 1);
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_TRUE(cloud_peer.uploads().empty());
}

TEST_F(Sync, SavesDuringARunAreKept) {
    json first = note({{"text", "first"}});
    std::promise<void> arrived;
    std::promise<void> release;
    auto released = release.get_future().share();
    bool once = true;
    // Only the first push blocks, because std::exchange clears once. The run then waits until the
    // test has saved during it.
    cloud_peer.intercept([&](const RecordedRequest& request) -> std::optional<HttpReply> {
        if (request.method == "POST" && request.path() == "/v1/inspirations" && std::exchange(once, false)) {
            arrived.set_value();
            released.wait();
        }
        return std::nullopt;
    });
    auto running = std::async(std::launch::async, [this] { return sync(); });
    arrived.get_future().wait();
    json second = note({{"text", "second, saved while the run talks"}});
    note({{"id", first["id"]}, {"text", "first, changed meanwhile"}});
    release.set_value();
    json result = running.get();
    json ops = file(account("u") / "ops.json");
    std::set<std::string> queued;
    for (const json& op : ops) queued.insert(op["entityId"]);
    // The queue holds a fresh create for the second note and an update for the first, made while
    // its push was in flight. Neither is dropped when the run settles its own operation.
    EXPECT_EQ(queued, (std::set<std::string>{first["id"], second["id"]}));
    // The local note keeps the edit made during the run, not the text that was pushed.
    EXPECT_EQ(local(first["id"])["text"], "first, changed meanwhile");
}

}  // namespace
}  // namespace quarn::inspiration_cloud::testing
