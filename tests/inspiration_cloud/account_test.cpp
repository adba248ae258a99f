// Binding, unbinding and the status; the account's files read leniently and written whole.
#include "inspiration_cloud/cloud_test_support.h"

namespace quarn::inspiration_cloud::testing {
namespace {

class Account : public CloudTest {};

TEST_F(Account, StatusBindAndUnbind) {
    // Even before any binding, the status call leaves the cloud folder on disk.
    EXPECT_EQ(invoke("inspiration_cloud_status").json, R"({"bound":false,"paused":false})");
    EXPECT_TRUE(fs::is_directory(cloud()));

    // The user id is trimmed of spaces and tabs; the base is trimmed and loses its trailing
    // slashes.
    auto bound = invoke("inspiration_cloud_bind", {{"userId", "  user-1 \t"}, {"apiBase", " https://notes.example///"}});
    ASSERT_TRUE(bound.ok) << bound.json;
    EXPECT_EQ(bound.json, R"({"bound":true,"userId":"user-1","apiBase":"https://notes.example","cursor":"",)"
                          R"("pendingOps":0,"conflicts":0,"lastSyncAt":null,"lastError":null,"paused":false,"recordStates":{}})");
    json active = file(cloud() / "active-account.json");
    EXPECT_EQ(active["userId"], "user-1");
    EXPECT_EQ(active["apiBase"], "https://notes.example");
    // The account folder is named by the SHA-256 hex of the trimmed user id.
    EXPECT_TRUE(fs::is_directory(account("user-1")));
    // The file is written whole and pretty-printed with two-space indents; its keys come out
    // sorted, so apiBase comes first.
    EXPECT_TRUE(read_bytes(cloud() / "active-account.json").starts_with("{\n  \"apiBase\""));

    EXPECT_EQ(ok("inspiration_cloud_unbind"), nullptr);
    // Unbinding removes only the active-account file and keeps the account's folder. A second
    // unbind is not an error.
    EXPECT_FALSE(fs::exists(cloud() / "active-account.json"));
    EXPECT_TRUE(fs::is_directory(account("user-1")));
    EXPECT_EQ(ok("inspiration_cloud_unbind"), nullptr);
}

TEST_F(Account, RefusedBindings) {
    struct Case {
        std::string user;
        std::string base;
        std::string error;
    };
    const std::string https = "apiBase must be an https address (plain http only to this computer)";
    const Case cases[] = {
        {" \t", "https://x", "userId and apiBase are required"},
        {"u", "  ", "userId and apiBase are required"},
        {"u", "http://notes.example", https},
        {"u", "http://127.0.0.1.evil.example", https},
        {"u", "ftp://notes.example", https},
        {"u", "https://user:pw@notes.example", https},
        {"u", "/", https},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error("inspiration_cloud_bind", {{"userId", c.user}, {"apiBase", c.base}}), c.error) << c.base;
    // No refused binding writes the active-account file.
    EXPECT_FALSE(fs::exists(cloud() / "active-account.json"));
    // Accepted: IPv4 loopback, localhost and IPv6 loopback over http, and https with a path.
    for (const char* base : {"http://127.0.0.1:8080", "http://localhost:1/api", "http://[::1]:9", "https://a.example/v"})
        EXPECT_TRUE(invoke("inspiration_cloud_bind", {{"userId", "u"}, {"apiBase", base}}).ok) << base;
}

TEST_F(Account, DamagedFilesReadAsEmpty) {
    ok("inspiration_cloud_bind", {{"userId", "u"}, {"apiBase", "https://n.example"}});
    const fs::path folder = account("u");
    // The duplicate id "a" is read with its later state, a record without syncState counts as
    // local, and the numeric id is dropped. A non-string cursor reads as empty.
    write_bytes(folder / "cache.json",
                R"({"records": [{"id":"a","syncState":"synced"},{"id":"a","syncState":"conflict"},{"id":"b"},{"id":5}],
                    "cursor": 7, "schemaVersion": 7})");
    // Unparseable ops count as none. Conflicts are counted by array length whatever the entries
    // are, and a non-boolean paused value is passed through as stored.
    write_bytes(folder / "ops.json", "not json");
    write_bytes(folder / "conflicts.json", "[1, 2, 3]");
    write_bytes(folder / "status.json", R"({"paused": "yes", "other": 1})");
    json status = ok("inspiration_cloud_status");
    EXPECT_EQ(status["cursor"], "");
    EXPECT_EQ(status["pendingOps"], 0);
    EXPECT_EQ(status["conflicts"], 3);
    EXPECT_EQ(status["paused"], "yes");
    EXPECT_EQ(status["lastSyncAt"], nullptr);
    EXPECT_EQ(status["recordStates"], json({{"a", "conflict"}, {"b", "local"}}));

    // Saving the status merges into the file: paused is replaced and the unknown "other" key
    // survives.
    ASSERT_TRUE(save_status(folder, {{"paused", true}}));
    EXPECT_EQ(file(folder / "status.json"), json({{"paused", true}, {"other", 1}}));
    // An active account whose userId is not a string reads as unbound.
    write_bytes(cloud() / "active-account.json", R"({"userId": 5})");
    EXPECT_EQ(ok("inspiration_cloud_status"), json({{"bound", false}, {"paused", false}}));
}

}  // namespace
}  // namespace quarn::inspiration_cloud::testing
