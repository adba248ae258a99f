// Pushing the front end's notes: against Apache mod_dav, and a scripted server for failures and
// index entries that name no file.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/json.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "support/apache_dav_peer.h"
#include "support/http_server.h"
#include "vault/vault.h"
#include "webdav/requests.h"
#include "webdav/sync.h"
#include "webdav_test_support.h"

namespace quarn::webdav {
namespace {

using local_store::testing::read_bytes;
using local_store::testing::write_bytes;
using quarn::testing::ApacheDavPeer;
using quarn::testing::HttpReply;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedHttpServer;
using vault::VaultNote;

// Fixture for push_notes: it keeps the WebDAV settings in an in-memory credential store and logs
// each progress callback as "done/total title", so a test can compare the whole sequence of
// callbacks from one push.
class WebdavNotesPushTest : public testing::WebdavTest {
protected:
    // Turns sync on and saves the URL and username with save_config, then stores the password on
    // its own with set_password. A failed ASSERT here returns only from this helper, so the test
    // itself goes on.
    void configure(const std::string& url, const std::string& user, const std::string& password) {
        WebdavConfig config;
        config.enabled = true;
        config.url = url;
        config.username = user;
        ASSERT_TRUE(save_config(paths(), m_store, config));
        ASSERT_TRUE(set_password(m_store, password));
    }
    // The progress log is cleared first, so m_progress holds only this push's callbacks. A push of
    // an empty list therefore leaves it empty, which the emptying case below checks.
    Result<WebdavNotesResult> push(std::vector<VaultNote> notes) {
        m_progress.clear();
        SyncContext context{paths(), m_store, m_runtime};
        auto on_note = [this](std::size_t done, std::size_t total, const std::string& title) {
            m_progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + title);
        };
        return run(push_notes(context, std::move(notes), on_note));
    }
    // If the push fails, this records a non-fatal failure with the error text and returns a
    // default result, so the counts that follow are compared against zeroes.
    WebdavNotesResult pushed(std::vector<VaultNote> notes) {
        auto result = push(std::move(notes));
        EXPECT_TRUE(result) << result.error();
        return result.value_or(WebdavNotesResult{});
    }
    // Packs written, failed and removed in that order, so one EXPECT_EQ against a Counts tuple
    // checks all three.
    static std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> counts(const WebdavNotesResult& r) {
        return {r.written, r.failed, r.removed};
    }
    using Counts = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

    platform::MemoryCredentialStore m_store;
    std::vector<std::string> m_progress;
};

TEST_F(WebdavNotesPushTest, NotesAreWrittenSkippedRenamedAndRemovedOnApache) {
    // Gives others execute permission on the private root, so Apache's worker processes can pass
    // through it to their DAV folders.
    fs::permissions(m_root, fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(m_root / "apache");
    auto apache = ApacheDavPeer::start(m_root / "apache");
    ASSERT_TRUE(apache) << "apache2 did not start (scripts/setup installs apache2-bin)";
    configure(apache->url("/basic"), "alice", "alice-pw");
    // The server's notes folder on local disk, under Quarn/notes in the DAV root for the "basic"
    // folder. Tests read and change its files directly.
    const fs::path notes = apache->folder("basic") / "Quarn" / "notes";

    // One title is not ASCII; the expected file names keep the title text as it is and only add
    // ".md".
    std::vector<VaultNote> list{{"n1", "Plan", "# Plan\n"}, {"n2", "Ideas 笔记", "ideas"}};
    EXPECT_EQ(counts(pushed(list)), (Counts{2, 0, 0}));
    EXPECT_EQ(read_bytes(notes / "Plan.md"), "# Plan\n");
    EXPECT_EQ(read_bytes(notes / "Ideas 笔记.md"), "ideas");
    // The callback fires once per note with a 1-based position and the list size.
    EXPECT_EQ(m_progress, (std::vector<std::string>{"1/2 Plan", "2/2 Ideas 笔记"}));
    const std::string index = read_bytes(notes / "index.json");
    auto parsed = json::parse(index);
    ASSERT_TRUE(parsed) << index;
    EXPECT_EQ(parsed->at("n1").at("fileName"), "Plan.md");
    EXPECT_EQ(parsed->at("n1").at("hash"), vault::content_hash("# Plan\n"));
    // The raw text is checked as well as the parsed value: it is compact, and n1's fileName comes
    // before hash. The byte comparison after the next push depends on this text.
    EXPECT_TRUE(index.starts_with(R"({"n1":{"fileName":"Plan.md","hash":")")) << index;

    // The same notes again: nothing goes up, the index keeps its time stamps.
    EXPECT_EQ(counts(pushed(list)), (Counts{0, 0, 0}));
    // Byte-for-byte equality shows the index was either left alone or written again with identical
    // content, time stamps included.
    EXPECT_EQ(read_bytes(notes / "index.json"), index);
    // Nothing was uploaded, yet both notes still reported progress.
    EXPECT_EQ(m_progress.size(), 2u);
    // A file removed by other means is not uploaded again while its entry matches.
    fs::remove(notes / "Plan.md");
    // The index entry still matches the content, so the deleted Plan.md is not sent again. The
    // push decides what to upload from the index, not from what the server holds.
    EXPECT_EQ(counts(pushed(list)), (Counts{0, 0, 0}));

    // A new title: the new file goes up and the old one is removed in the same push.
    list[1].title = "Ideas";
    // Only n2 is uploaded, under its new name Ideas.md, and its old file is deleted. n1 is
    // unchanged and is skipped.
    EXPECT_EQ(counts(pushed(list)), (Counts{1, 0, 1}));
    EXPECT_TRUE(fs::exists(notes / "Ideas.md"));
    EXPECT_FALSE(fs::exists(notes / "Ideas 笔记.md"));

    // Two notes whose titles give one name: the one that does not own it gets a suffix.
    list.push_back({"n3-xyz", "Plan", "another plan"});
    // n3-xyz also maps to Plan.md, which the index gives to n1. It therefore gets a dash and its
    // id with the hyphens dropped: "n3-xyz" becomes "n3xyz", giving Plan-n3xyz.md. Only this note
    // is written.
    EXPECT_EQ(counts(pushed(list)), (Counts{1, 0, 0}));
    EXPECT_EQ(read_bytes(notes / "Plan-n3xyz.md"), "another plan");

    // An empty list removes every file (the Plan.md already gone counts: 404 is removed).
    auto emptied = pushed({});
    // The three removals are Plan.md (already gone, so its 404 counts as removed), Ideas.md and
    // Plan-n3xyz.md.
    EXPECT_EQ(counts(emptied), (Counts{0, 0, 3}));
    EXPECT_TRUE(emptied.errors.empty());
    // The index is emptied to "{}" rather than deleted, and the notes folder stays.
    EXPECT_EQ(read_bytes(notes / "index.json"), "{}");
    EXPECT_TRUE(m_progress.empty());
    EXPECT_TRUE(fs::is_directory(notes));
}

// Voice memos of one day: one title, ids alike in their first letters. Each keeps a file of its
// own, `written` counts files that exist, and an index where two notes held one file is repaired.
TEST_F(WebdavNotesPushTest, SameDayMemosKeepAFileEachAndAClashingIndexIsRepaired) {
    // Same Apache setup as the first test: the root is made traversable for the server's workers.
    fs::permissions(m_root, fs::perms::others_exec, fs::perm_options::add);
    fs::create_directories(m_root / "apache");
    auto apache = ApacheDavPeer::start(m_root / "apache");
    ASSERT_TRUE(apache) << "apache2 did not start (scripts/setup installs apache2-bin)";
    configure(apache->url("/basic"), "alice", "alice-pw");
    const fs::path notes = apache->folder("basic") / "Quarn" / "notes";
    // Maps each note file's name to its content, leaving out index.json, so checks cover only the
    // notes themselves.
    auto files = [&] {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::directory_iterator(notes))
            if (entry.path().filename() != "index.json") found[entry.path().filename()] = read_bytes(entry.path());
        return found;
    };

    // All three memos share one title, and their ids share a long common prefix.
    std::vector<VaultNote> memos{{"memo-20260102-0900", "语音备忘", "first"},
                                 {"memo-20260102-0930", "语音备忘", "second"},
                                 {"memo-20260102-1000", "语音备忘", "third"}};
    EXPECT_EQ(counts(pushed(memos)), (Counts{3, 0, 0}));
    // The expected names show how clashes are settled. The first memo takes the bare title. The
    // second gets a short stem of its id with the hyphens removed, "memo20". The third's short
    // stem is the same "memo20", which is taken, so it gets its whole id without hyphens.
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"语音备忘.md", "first"},
                                                           {"语音备忘-memo20.md", "second"},
                                                           {"语音备忘-memo202601021000.md", "third"}}));

    // An earlier push left two notes on one file: the next push gives each its own again.
    write_bytes(notes / "index.json",
                R"({"memo-20260102-0900":{"fileName":"语音备忘-memo20.md","hash":"x"},)"
                R"("memo-20260102-0930":{"fileName":"语音备忘-memo20.md","hash":"y"}})");
    // The third memo leaves the list. Its file is not named in this index, so the push does not
    // delete it.
    memos.pop_back();
    const auto repaired = pushed(memos);
    // Both remaining memos are uploaded, because neither recorded hash matched.
    EXPECT_EQ(repaired.written, 2u);
    EXPECT_EQ(repaired.removed, 1u) << "the file both entries named goes once";
    EXPECT_TRUE(repaired.errors.empty());
    const auto left = files();
    std::set<std::string> bodies;
    for (const auto& [name, body] : left) bodies.insert(body);
    // Both bodies are on the server, whichever names the push chose for them.
    EXPECT_TRUE(bodies.contains("first") && bodies.contains("second")) << left.size();
    auto index = json::parse(read_bytes(notes / "index.json"));
    ASSERT_TRUE(index);
    // Reads back the names the rewritten index gave each memo. They must differ, and each must
    // point to a file holding that memo's text.
    const std::string first = index->at("memo-20260102-0900").at("fileName");
    const std::string second = index->at("memo-20260102-0930").at("fileName");
    EXPECT_NE(first, second);
    EXPECT_EQ(left.at(first), "first");
    EXPECT_EQ(left.at(second), "second");
}

// Index entries whose fileName is empty, ".", "..", holds a path separator or is not a string lead
// to no DELETE. Only the plain old.md is removed.
TEST_F(WebdavNotesPushTest, IndexEntriesNamingNoFileNeverDeleteAFolder) {
    std::string index;
    // Captures index by reference so it can be filled in after the server starts and before the
    // push reads it. Any request other than a GET gets 201.
    ScriptedHttpServer server([&index](const RecordedRequest& request) {
        if (request.method == "GET") return HttpReply::ok(index, "application/json");
        return HttpReply::status_only(201);
    });
    configure(server.url("/dav"), "u", "pw");
    // Seven entries, and only g names an ordinary file in the notes folder.
    index = R"({"a":{"fileName":""},"b":{"fileName":"."},"c":{"fileName":".."},"d":{"fileName":"../x"},)"
            R"("e":{"fileName":"x/.."},"f":{"fileName":7},"g":{"fileName":"old.md"}})";
    auto result = pushed({});
    EXPECT_EQ(counts(result), (Counts{0, 0, 1}));
    std::vector<std::string> deletes;
    for (const auto& request : server.requests())
        if (request.method == "DELETE") deletes.push_back(request.target);
    // The DELETE target joins the /dav base, the Quarn remote folder and notes.
    EXPECT_EQ(deletes, (std::vector<std::string>{"/dav/Quarn/notes/old.md"}));
}

TEST_F(WebdavNotesPushTest, FailedUploadsAndDeletionsAreListedAndTheRestGoesOn) {
    // n1's hash "old" does not match its content "1", so n1 is uploaded again. "gone" and "lost"
    // are not in the list, so their files are due for deletion.
    std::string index = R"({"n1":{"fileName":"One.md","hash":"old"},"gone":{"fileName":"Gone.md"},"lost":{"fileName":"Lost.md"}})";
    ScriptedHttpServer server([&index](const RecordedRequest& request) {
        if (request.method == "GET") return HttpReply::ok(index);
        // 507 is Insufficient Storage. A 500 fails the delete of Gone.md, and every other DELETE
        // gets 404, which counts as removed.
        if (request.method == "PUT" && request.path().ends_with("/One.md")) return HttpReply::status_only(507);
        if (request.method == "DELETE" && request.path().ends_with("/Gone.md")) return HttpReply::status_only(500);
        if (request.method == "DELETE") return HttpReply::status_only(404);
        return HttpReply::status_only(201);
    });
    configure(server.url("/"), "u", "pw");
    auto result = pushed({{"n1", "One", "1"}, {"n2", "Two", "2"}});
    // Two written Two.md, One.md failed, and Lost.md's 404 is counted as removed. failed counts
    // only the upload; the failed delete appears only in errors.
    EXPECT_EQ(counts(result), (Counts{1, 1, 1}));
    // Upload errors are prefixed with the note's title, and delete errors with the file name.
    EXPECT_EQ(result.errors, (std::vector<std::string>{"One: Upload failed with status 507",
                                                       "Gone.md: Delete failed with status 500"}));
    // Progress is reported for the failed note as well.
    EXPECT_EQ(m_progress, (std::vector<std::string>{"1/2 One", "2/2 Two"}));
    // The failed note keeps its old entry, so the next push retries it; the index goes up last.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The index is the last request, so it records the outcome of every upload and delete that
    // came before it.
    EXPECT_EQ(requests.back().method, "PUT");
    EXPECT_EQ(requests.back().path(), "/Quarn/notes/index.json");
    auto written = json::parse(requests.back().body);
    ASSERT_TRUE(written);
    // n1's old entry is kept unchanged, so its hash still differs from the content on the next
    // push.
    EXPECT_EQ(written->at("n1"), (Json{{"fileName", "One.md"}, {"hash", "old"}}));
    EXPECT_EQ(written->at("n2").at("fileName"), "Two.md");
    // The "gone" entry is dropped from the new index even though its delete failed.
    EXPECT_FALSE(written->contains("gone"));

    // The index cannot be read (not an object): every note goes up, nothing is deleted.
    index = "[1]";
    EXPECT_EQ(counts(pushed({{"n2", "Two", "2"}})), (Counts{1, 0, 0}));
}

TEST_F(WebdavNotesPushTest, RefusesBeforeAnyRequestWhenNotReady) {
    // The fresh fixture has saved no settings, so sync counts as disabled.
    EXPECT_EQ(push({}), Result<WebdavNotesResult>(fail("WebDAV sync is disabled")));
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply::status_only(500); });
    // Saves the settings with an empty password, so the check for a configured password fails.
    configure(server.url("/"), "u", "");
    EXPECT_EQ(push({}), Result<WebdavNotesResult>(fail("WebDAV password is not configured")));
    // Neither refusal reached the server.
    EXPECT_EQ(server.request_count(), 0u);
    ASSERT_TRUE(set_password(m_store, "pw"));
    // The index cannot be had: nothing else is sent.
    EXPECT_EQ(push({{"n", "T", "x"}}), Result<WebdavNotesResult>(fail("Download failed with status 500")));
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(WebdavNotesPushTest, ARequestThatHangsTimesOut) {
    ScriptedHttpServer server([](const RecordedRequest&) { return HttpReply::stall(); });
    WebdavConfig config;
    config.url = server.url("/");
    // The client is built straight from a config that was never saved or enabled; client() needs
    // only the URL and a password.
    auto made = client(config, "pw");
    ASSERT_TRUE(made);
    // The stalled reply never ends, so this 300 ms cap is what ends the GET.
    made->total_timeout = std::chrono::milliseconds(300);
    auto read = run(get_json(*made, {"notes", "index.json"}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "WebDAV request timed out");
    // ".." is rejected by name with its own error rather than a timeout, so the stalled server is
    // never waited on.
    EXPECT_EQ(run(delete_item(*made, {"notes", ".."})), Result<void>(fail("Invalid remote file name: \"..\"")));
}

}  // namespace
}  // namespace quarn::webdav
