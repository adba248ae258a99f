// Folders after the session: listing and recovering interrupted ones (torn files included),
// discarding them, and the commands on saved sessions, none reaching outside its folder.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "live_translation/live_test_support.h"
#include "live_translation/session_lifecycle.h"
#include "logging/logging.h"
#include "storage/storage.h"
#include "store/store.h"
#include "wav_test_support.h"

namespace quarn::live_translation {
namespace {

namespace fs = std::filesystem;
using audio::wav_test::read_bytes;

// Creates any missing parent folders before handing the bytes to the shared WAV test helper, so
// tests can write straight into session folders that do not exist yet.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    audio::wav_test::write_bytes(path, bytes);
}

// Builds a session.json body with fixed languages en and zh and provider volc. The id written can
// differ from the folder it is put in, which the mismatch and renamed cases rely on.
std::string manifest_text(std::string_view id, std::string_view started_at, std::string_view title = "Weekly") {
    return recovery_manifest_text({std::string(id), std::string(title), "en", "zh", std::string(started_at), "volc"});
}

// A 16 kHz mono track of `ms` milliseconds whose header never reached the disk.
void zeroed_track(const fs::path& path, std::size_t ms) {
    // 44 zero bytes stand for the header that never reached the disk. At 16 kHz mono 16-bit, each
    // millisecond is 32 bytes, so 1000 ms gives 32000 data bytes of 0x01.
    write_bytes(path, std::string(44, '\0') + std::string(ms * 32, '\x01'));
}

// Each test works in the app's live recordings directory and shares one LiveTranslationManager,
// which is how the functions under test learn which session is running.
class SavedSessions : public testing::LiveTest {
protected:
    fs::path recordings() { return storage::media_dir(app().paths(), storage::MediaKind::LiveRecordings).value(); }
    fs::path folder(std::string_view id) { return recordings() / std::string(id); }

    // A folder as an interrupted session leaves it: a manifest naming the folder's own id and a
    // one-second mic.wav with a zeroed header.
    void interrupted(std::string_view id, std::string_view started_at) {
        write_bytes(folder(id) / "session.json", manifest_text(id, started_at));
        zeroed_track(folder(id) / "mic.wav", 1000);
    }
    // A listing failure is recorded as a test failure and then reads as an empty list, so callers
    // only compare ids.
    std::vector<std::string> listed_ids() {
        auto listed = list_recoverable_sessions(app().paths(), manager);
        EXPECT_TRUE(listed) << listed.error();
        std::vector<std::string> ids;
        for (const auto& entry : listed.value_or(std::vector<RecoverableSession>{})) ids.push_back(entry.session_id);
        return ids;
    }
    // Finds the record saved for a session id through live_record_id. The tests create such
    // records by hand as local:live:<id>, which is what marks a folder as already saved.
    std::optional<local_store::Json> record(std::string_view id) {
        return local_store::find_record(app().paths(), "local-transcriptions", live_record_id(id)).value();
    }
    // Registers a LiveSession with this id in the manager, making it the active session that
    // recovery, discard and listing must leave alone.
    void running(std::string_view id) {
        auto start = testing::session_start(folder(id));
        start.session_id = std::string(id);
        manager.put(std::make_shared<LiveSession>(start));
    }

    LiveTranslationManager manager;
};

// The written manifest keeps the given values exactly, including the leading space in " en". It
// ends at the closing brace with no newline.
TEST_F(SavedSessions, TheSessionJsonKeepsItsMembersInOrderWithoutAFinalNewline) {
    EXPECT_EQ(recovery_manifest_text({"s1", "T", " en", "none", "2026-01-02T03:04:05.678Z", "quarn_backend"}),
              "{\n  \"sessionId\": \"s1\",\n  \"title\": \"T\",\n  \"sourceLanguage\": \" en\",\n  \"targetLanguage\": "
              "\"none\",\n  \"startedAt\": \"2026-01-02T03:04:05.678Z\",\n  \"provider\": \"quarn_backend\"\n}");
    // Reading accepts members in any order, a null provider (read back as empty) and unknown keys.
    // A missing field is reported by name.
    auto read = json::decode_text<RecoveryManifest>(R"({"startedAt":"x","title":"t","sessionId":"a","sourceLanguage":"en",)"
                                                    R"("targetLanguage":"zh","provider":null,"extra":1})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->provider);
    EXPECT_NE(json::decode_text<RecoveryManifest>(R"({"sessionId":"a"})").error().find("missing field `title`"),
              std::string::npos);
}

// Only older and newer qualify. saved already has a record, torn has a truncated manifest,
// no-tracks holds just master.wav, loose.wav is a file rather than a folder, and running belongs
// to the active session.
TEST_F(SavedSessions, ListsInterruptedFoldersNewestFirstAndLeavesOutWhatCannotBeRecovered) {
    EXPECT_EQ(listed_ids(), std::vector<std::string>{}) << "no recordings folder yet";
    interrupted("older", "2024-05-01T10:00:00.000Z");
    interrupted("newer", "2024-05-02T09:00:00.000Z");
    interrupted("saved", "2024-05-03T09:00:00.000Z");
    ASSERT_TRUE(local_store::upsert_record(app().paths(), "local-transcriptions", {{"id", "local:live:saved"}}));
    write_bytes(folder("torn") / "session.json", R"({"sessionId":"torn","ti)");
    zeroed_track(folder("torn") / "mic.wav", 10);
    write_bytes(folder("no-tracks") / "session.json", manifest_text("no-tracks", "2024-05-04T00:00:00.000Z"));
    write_bytes(folder("no-tracks") / "master.wav", "RIFF");
    write_bytes(recordings() / "loose.wav", "RIFF");
    interrupted("running", "2024-05-05T00:00:00.000Z");
    running("running");
    // Newest first by startedAt: 2024-05-02 comes before 2024-05-01.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"newer", "older"}));
}

TEST_F(SavedSessions, FoldersWhoseCaptureNeverStartedAreRemovedAndNothingElse) {
    // With no recordings folder yet the count is zero rather than an error.
    EXPECT_EQ(remove_unstarted_sessions(app().paths(), manager).value(), 0u) << "no recordings folder yet";
    struct Case {
        std::string id;
        std::vector<std::pair<std::string, std::string>> files;  // besides its session.json
        bool removed;
    };
    // Only bare and seeded are expected to go, since they have no track and no heard segment. A
    // 44-byte mic.wav, a master.wav, a segment, an unreadable segments.json, a saved record or the
    // running session each keep a folder.
    const Case cases[] = {
        {"bare", {}, true},
        {"seeded", {{"tracks.json", "{}"}, {"segments.json", "[]"}}, true},
        {"recoverable", {{"mic.wav", std::string(44, '\0')}}, false},
        {"master-only", {{"master.wav", "RIFF"}}, false},
        {"heard", {{"segments.json", R"([{"id":"g1"}])"}}, false},
        {"unreadable-segments", {{"segments.json", "[{"}}, false},
        {"saved", {}, false},
        {"running", {}, false},
    };
    for (const auto& c : cases) {
        write_bytes(folder(c.id) / "session.json", manifest_text(c.id, "2024-05-01T10:00:00.000Z"));
        for (const auto& [name, bytes] : c.files) write_bytes(folder(c.id) / name, bytes);
    }
    // Not a session's own folder: another id in its manifest, no manifest, a link.
    write_bytes(folder("renamed") / "session.json", manifest_text("other", "2024-05-01T10:00:00.000Z"));
    write_bytes(folder("no-manifest") / "notes.txt", "mine");
    // A link inside the recordings folder points at a manifest outside it. Neither the link nor
    // its target may be removed.
    write_bytes(m_app.root / "outside" / "session.json", manifest_text("link", "2024-05-01T10:00:00.000Z"));
    fs::create_directory_symlink(m_app.root / "outside", recordings() / "link");
    ASSERT_TRUE(local_store::upsert_record(app().paths(), "local-transcriptions", {{"id", "local:live:saved"}}));
    running("running");

    // Exactly the two cases marked removed go; the renamed, manifest-less and linked folders are
    // not a session's own folder and are skipped.
    EXPECT_EQ(remove_unstarted_sessions(app().paths(), manager).value(), 2u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(folder(c.id)), !c.removed) << c.id;
    for (const char* kept : {"renamed", "no-manifest", "link"}) EXPECT_TRUE(fs::exists(folder(kept))) << kept;
    EXPECT_TRUE(fs::exists(m_app.root / "outside" / "session.json"));
    // Of the folders that remain, only recoverable is offered for recovery.
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"recoverable"});
}

TEST_F(SavedSessions, AKilledSessionWithAZeroedHeaderIsRecoveredIntoARecord) {
    interrupted("crashed", "2024-05-01T10:00:00.000Z");
    // The tracks last mic 1000 ms, system 1500 ms and mic_raw 9600 / 32 = 300 ms. The reported
    // duration of 1500 ms matches the longest of them.
    zeroed_track(folder("crashed") / "system.wav", 1500);
    write_bytes(folder("crashed") / "mic_raw.wav", std::string(44, '\0') + std::string(9600, '\x02'));
    write_bytes(folder("crashed") / "segments.json",
                R"([{"id":"a","sessionId":"crashed","epoch":1,"source":"mic","recognizedText":"hello","translatedText":"",)"
                R"("startMs":10,"endMs":500,"isFinal":true,"providerStreamId":null,"taskId":null,"echoOf":null,"speaker":null}])");
    auto result = recover_session(app().paths(), manager, "crashed");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->duration_ms, 1500u);
    EXPECT_FALSE(result->auto_stopped_silence);
    ASSERT_EQ(result->segments.size(), 1u);
    EXPECT_TRUE(result->segments[0].recognized_final);
    // Recovery rewrites the zeroed mic.wav header in place to declare its data: 1000 × 32 = 32000
    // bytes.
    EXPECT_EQ(audio::wav::read_header(folder("crashed") / "mic.wav")->declared_data_length, 32000u);
    // The playback file declares 48000 bytes, which is 1500 ms at 32 bytes per millisecond.
    EXPECT_EQ(audio::wav::read_header(result->playback_path)->declared_data_length, 48000u);
    auto saved = record("crashed");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["engine"], "volc_ast");
    // The mic segment appears in the transcript behind the 本机： label. The engine name follows from
    // the manifest's volc provider.
    EXPECT_EQ((*saved)["transcriptText"], "本机：hello");
    EXPECT_EQ((*saved)["durationMs"], 1500);
    // Once the record exists the folder is no longer listed, and a second recovery is refused.
    EXPECT_EQ(listed_ids(), std::vector<std::string>{});
    EXPECT_EQ(recover_session(app().paths(), manager, "crashed").error(), "this recording has already been saved");
}

TEST_F(SavedSessions, BadFilesEndInAClearStateAndLoseNoAudio) {
    interrupted("bad-segments", "2024-05-01T10:00:00.000Z");
    // An unreadable segments.json costs only the transcript. Recovery still succeeds with no
    // segments and logs a warning naming the session.
    write_bytes(folder("bad-segments") / "segments.json", "not json");
    logging::LineCapture capture;
    auto result = recover_session(app().paths(), manager, "bad-segments");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->segments.empty());
    bool warned = false;
    for (const auto& line : capture.lines()) warned |= line.find("Recovery transcript unreadable for bad-segments: ") != std::string::npos;
    EXPECT_TRUE(warned);

    // A torn manifest fails recovery with the parser's position. The mic track is left unchanged
    // at 44 + 200 × 32 = 6444 bytes for a later try.
    write_bytes(folder("torn") / "session.json", R"({"sessionId":"torn","title":)");
    zeroed_track(folder("torn") / "mic.wav", 200);
    auto torn = recover_session(app().paths(), manager, "torn");
    ASSERT_FALSE(torn);
    EXPECT_NE(torn.error().find("at line 1 column"), std::string::npos) << torn.error();
    EXPECT_EQ(read_bytes(folder("torn") / "mic.wav").size(), 44u + 200 * 32) << "the audio stays for a later try";

    // A header claiming more data than the file holds reads as what is there.
    write_bytes(folder("big") / "session.json", manifest_text("big", "2024-05-01T10:00:00.000Z"));
    // The header declares 0x7FFFFFF0 data bytes while only 3200 follow. 3200 / 32 = 100 ms is the
    // duration recovery reports.
    std::string big = audio::wav_test::pcm16_file(16000, 1, 0x7FFFFFF0, 3200);
    write_bytes(folder("big") / "mic.wav", big);
    auto recovered = recover_session(app().paths(), manager, "big");
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->duration_ms, 100u);

    // A manifest naming another id than its folder is refused. An id of .. is rejected before it
    // can become a path.
    write_bytes(folder("mismatch") / "session.json", manifest_text("other", "2024-05-01T10:00:00.000Z"));
    EXPECT_EQ(recover_session(app().paths(), manager, "mismatch").error(), "recovery manifest does not match its directory");
    EXPECT_EQ(recover_session(app().paths(), manager, "..").error(), "invalid live translation session id");
}

// While any session runs, even one with another id, both recovery and discard of other folders are
// refused and the folder stays.
TEST_F(SavedSessions, NothingIsRecoveredOrDiscardedWhileASessionRuns) {
    interrupted("old", "2024-05-01T10:00:00.000Z");
    running("live");
    EXPECT_EQ(recover_session(app().paths(), manager, "old").error(),
              "finish the active live translation before recovering another session");
    EXPECT_EQ(discard_recovery(app().paths(), manager, "old").error(), "cannot discard the active live translation session");
    EXPECT_TRUE(fs::exists(folder("old")));
}

TEST_F(SavedSessions, DiscardRecoveryDeletesOnlyTheOneFolder) {
    interrupted("gone", "2024-05-01T10:00:00.000Z");
    interrupted("kept", "2024-05-01T10:00:00.000Z");
    write_bytes(m_app.root / "outside" / "keep.txt", "k");
    // One link leads outside the recordings folder and one to a real session folder. Both are
    // refused by name, so neither target is touched.
    fs::create_directory_symlink(m_app.root / "outside", recordings() / "link-out");
    fs::create_directory_symlink(folder("kept"), recordings() / "link-in");
    ASSERT_TRUE(discard_recovery(app().paths(), manager, "gone"));
    EXPECT_FALSE(fs::exists(folder("gone")));
    // A folder that does not exist counts as a success.
    EXPECT_TRUE(discard_recovery(app().paths(), manager, "missing")) << "no folder: nothing to do";
    for (const char* id : {".", ".."}) EXPECT_EQ(discard_recovery(app().paths(), manager, id).error(), "invalid live translation session id");
    for (const char* id : {"link-out", "link-in"})
        EXPECT_EQ(discard_recovery(app().paths(), manager, id).error(),
                  "refusing to delete a path outside the recordings directory");
    EXPECT_TRUE(fs::exists(m_app.root / "outside" / "keep.txt"));
    EXPECT_TRUE(fs::exists(folder("kept") / "mic.wav"));
    // A folder whose record exists is saved work, so discard_recovery refuses it from then on.
    ASSERT_TRUE(local_store::upsert_record(app().paths(), "local-transcriptions", {{"id", "local:live:kept"}}));
    EXPECT_EQ(discard_recovery(app().paths(), manager, "kept").error(), "this recording has already been saved");
}

TEST_F(SavedSessions, DiscardDeletesRecordAndFolderButNeverTheRunningSession) {
    interrupted("done", "2024-05-01T10:00:00.000Z");
    ASSERT_TRUE(local_store::upsert_record(app().paths(), "local-transcriptions", {{"id", "local:live:done"}}));
    running("live");
    // Unlike discard_recovery, discard_session removes the record as well as the folder. An
    // unknown id is a success.
    EXPECT_EQ(discard_session(app().paths(), manager, "live").error(), "cannot discard the active live translation session");
    ASSERT_TRUE(discard_session(app().paths(), manager, "done"));
    EXPECT_FALSE(record("done"));
    EXPECT_FALSE(fs::exists(folder("done")));
    EXPECT_TRUE(discard_session(app().paths(), manager, "never-was"));
}

TEST_F(SavedSessions, FinalizeLocalMarksTheRecordAndDeletesTheWorkingTracksOfASyncedOne) {
    interrupted("s", "2024-05-01T10:00:00.000Z");
    for (const char* name : {"system.wav", "mic_processed.wav", "master.wav", "mic_raw.wav"}) write_bytes(folder("s") / name, "x");
    // Without a record nothing happens, even with the synced flag set, and mic.wav stays.
    EXPECT_EQ(finalize_local(app().paths(), manager, "s", true).error(), "live translation record not found");
    EXPECT_TRUE(fs::exists(folder("s") / "mic.wav"));
    ASSERT_TRUE(local_store::upsert_record(app().paths(), "local-transcriptions", {{"id", "local:live:s"}, {"title", "t"}}));
    // false marks the record pending and keeps every track. true marks it synced, keeps other
    // fields such as the title, and removes mic.wav, system.wav and mic_processed.wav.
    ASSERT_TRUE(finalize_local(app().paths(), manager, "s", false));
    EXPECT_EQ((*record("s"))["syncStatus"], "pending");
    EXPECT_TRUE(fs::exists(folder("s") / "mic.wav"));
    ASSERT_TRUE(finalize_local(app().paths(), manager, "s", true));
    EXPECT_EQ((*record("s"))["syncStatus"], "synced");
    EXPECT_EQ((*record("s"))["title"], "t");
    for (const char* name : {"mic.wav", "system.wav", "mic_processed.wav"}) EXPECT_FALSE(fs::exists(folder("s") / name)) << name;
    for (const char* name : {"master.wav", "mic_raw.wav", "session.json"}) EXPECT_TRUE(fs::exists(folder("s") / name)) << name;

    // A session folder that is a link leads nowhere.
    write_bytes(m_app.root / "outside" / "mic.wav", "keep");
    // Through a session folder that is a link, finalize refuses before deleting anything, so the
    // mic.wav outside survives.
    fs::create_directory_symlink(m_app.root / "outside", recordings() / "linked");
    ASSERT_TRUE(local_store::upsert_record(app().paths(), "local-transcriptions", {{"id", "local:live:linked"}}));
    EXPECT_EQ(finalize_local(app().paths(), manager, "linked", true).error(),
              "refusing to delete a path outside the recordings directory");
    EXPECT_TRUE(fs::exists(m_app.root / "outside" / "mic.wav"));
    // Even with a record stored under that id, .. is refused as a session id.
    ASSERT_TRUE(local_store::upsert_record(app().paths(), "local-transcriptions", {{"id", "local:live:.."}}));
    EXPECT_EQ(finalize_local(app().paths(), manager, "..", true).error(), "invalid live translation session id");
}

TEST_F(SavedSessions, CloudFileIdAndReprocess) {
    // Setting the cloud file id needs an existing record. Each later call replaces the id, so f2
    // is what remains.
    EXPECT_EQ(set_cloud_file_id(app().paths(), "s", "f1").error(), "live translation record not found");
    ASSERT_TRUE(local_store::upsert_record(app().paths(), "local-transcriptions", {{"id", "local:live:s"}}));
    ASSERT_TRUE(set_cloud_file_id(app().paths(), "s", "f1"));
    ASSERT_TRUE(set_cloud_file_id(app().paths(), "s", "f2"));
    EXPECT_EQ((*record("s"))["cloudFileId"], "f2");
    running("live");
    EXPECT_EQ(reprocess_session(app().paths(), manager, "live").error(), "cannot reprocess the active live translation session");
    // A saved session that is not running gets the unsupported-platform message. An id containing
    // a slash is invalid.
    EXPECT_EQ(reprocess_session(app().paths(), manager, "s").error(), "重新处理暂不支持当前平台，请更新 Quarn 以获得该功能");
    EXPECT_EQ(reprocess_session(app().paths(), manager, "a/b").error(), "invalid live translation session id");
}

TEST_F(SavedSessions, OneOperationAtATimeHoldsAFolder) {
    interrupted("s", "2024-05-01T10:00:00.000Z");
    {
        // The claim holds the folder until it is destroyed at the end of this block. While it is
        // held, the folder is hidden from the listing, and recovery and discard both get the busy
        // message.
        auto claim = SessionClaim::take(manager, "s");
        ASSERT_TRUE(claim);
        EXPECT_EQ(listed_ids(), std::vector<std::string>{}) << "a folder being saved is not offered";
        EXPECT_EQ(recover_session(app().paths(), manager, "s").error(), "该实时翻译会话正在保存或删除，请稍后再试");
        EXPECT_EQ(discard_recovery(app().paths(), manager, "s").error(), "该实时翻译会话正在保存或删除，请稍后再试");
    }
    // Once the claim is released the folder is offered again.
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"s"});
}

TEST_F(SavedSessions, ConcurrentFinalisingAndSyncMarksLoseNoRecord) {
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(local_store::upsert_record(app().paths(), "local-transcriptions", {{"id", "local:live:m" + std::to_string(i)}}));
    for (int i = 0; i < 8; ++i) interrupted("r" + std::to_string(i), "2024-05-01T10:00:00.000Z");
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i) {
        // Eight recoveries that create records run alongside eight finalize calls that update
        // existing ones. The store must end with all 16 records and every pending mark, so no
        // write may overwrite another's.
        workers.emplace_back([&, i] { EXPECT_TRUE(recover_session(app().paths(), manager, "r" + std::to_string(i))); });
        workers.emplace_back([&, i] { EXPECT_TRUE(finalize_local(app().paths(), manager, "m" + std::to_string(i), false)); });
    }
    for (auto& worker : workers) worker.join();
    auto records = local_store::list_records(app().paths(), "local-transcriptions");
    ASSERT_TRUE(records);
    EXPECT_EQ(records->size(), 16u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ((*record("m" + std::to_string(i)))["syncStatus"], "pending");
}

}  // namespace
}  // namespace quarn::live_translation
