/*
 * Tests storage_clear for its two clearable categories. For "recovery", session folders that have
 * a saved "local:live:<session>" record survive and the other entries go, in both the data-folder
 * and vault layouts; a live recording or an unreadable record index stops the clear. For "logs",
 * files named quarn-*.log are removed while other names stay, and the listed other category ids
 * are refused by name.
 */
#include <nlohmann/json.hpp>

#include "storage/storage_test_support.h"

namespace quarn::storage::testing {
namespace {

class ClearTest : public StorageTest {
protected:
    // Saving a record with id "local:live:<session>" in the local-transcriptions store is what
    // marks a session as kept; session "saved" becomes "local:live:saved".
    void save_live_record(std::string_view session) {
        ASSERT_TRUE(local_store::upsert_record(paths(), "local-transcriptions",
                                               {{"id", fmt::format("local:live:{}", session)}}));
    }
    // A folder as a live session leaves it.
    void make_session(const fs::path& recordings, std::string_view name) {
        write_bytes(recordings / name / "session.json", "{}");
        write_bytes(recordings / name / "mic.wav", "RIFF");
    }
};

TEST_F(ClearTest, RecoveryKeepsSavedSessionsAndRemovesTheRest) {
    fs::path recovery = data_dir() / "live-translations" / "recovery";
    make_session(recovery, "saved");
    make_session(recovery, "unsaved");
    // A folder without session.json and a loose file are removed too: in the data folder,
    // everything but saved sessions goes.
    write_bytes(recovery / "bare" / "x", "x");
    write_bytes(recovery / "stray.tmp", "x");
    save_live_record("saved");

    ASSERT_TRUE(storage_clear(paths(), m_live, "recovery"));
    EXPECT_EQ(entries_of(recovery), std::vector<std::string>{"saved"});
}

TEST_F(ClearTest, RecoveryInTheVaultTouchesOnlyWhatLiveSessionsMade) {
    enable_vault();
    fs::path recordings = vault_dir() / "Recordings";
    make_session(recordings, "unsaved");
    make_session(recordings, "saved");
    save_live_record("saved");
    // Card recordings and the user's own files and folders share the vault's Recordings folder, so
    // of these entries only "unsaved" is expected to go.
    write_bytes(recordings / "Card" / "card.wav", "x");
    write_bytes(recordings / "my notes.md", "mine");
    write_bytes(recordings / "Interviews" / "talk.mp3", "mine");
    // "has space" holds session.json yet is kept; its name contains a space, which the session-id
    // rule in live_sessions_test rejects.
    write_bytes(recordings / "has space" / "session.json", "{}");

    ASSERT_TRUE(storage_clear(paths(), m_live, "recovery"));
    EXPECT_EQ(entries_of(recordings), (std::vector<std::string>{"Card", "Interviews", "has space", "my notes.md", "saved"}));
    EXPECT_EQ(entries_of(recordings / "Card"), std::vector<std::string>{"card.wav"});
}

TEST_F(ClearTest, RecoveryIsRefusedWhileALiveSessionRecords) {
    fs::path recovery = data_dir() / "live-translations" / "recovery";
    make_session(recovery, "recording-now");
    // While a session records, the clear is refused and the folder is left as it was.
    m_live.active = true;
    auto cleared = storage_clear(paths(), m_live, "recovery");
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), "现场录音进行中，请先结束录音再清理录音缓存");
    EXPECT_EQ(entries_of(recovery), std::vector<std::string>{"recording-now"});
}

TEST_F(ClearTest, RecoveryErrors) {
    // Before any recovery folder exists, the error is the OS text for ENOENT.
    auto missing = storage_clear(paths(), m_live, "recovery");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), os_error_text(ENOENT));

    make_session(data_dir() / "live-translations" / "recovery", "s");
    // With the record index unreadable, saved sessions cannot be told from unsaved ones, so the
    // clear fails and the session folder stays.
    write_bytes(data_dir() / "local-transcriptions" / "index.json", "not json");
    EXPECT_FALSE(storage_clear(paths(), m_live, "recovery"));
    EXPECT_TRUE(fs::exists(data_dir() / "live-translations" / "recovery" / "s"));
}

TEST_F(ClearTest, LogsRemovesOnlyTheProductsLogFiles) {
    write_bytes(log_dir() / "quarn-2025-01-01.log", "a");
    write_bytes(log_dir() / "quarn-today.log", "b");
    write_bytes(log_dir() / "other.txt", "c");
    // The match is case-sensitive and skips directories: the uppercase name and the
    // quarn-folder.log directory both stay.
    write_bytes(log_dir() / "QUARN-2025-01-01.LOG", "d");
    fs::create_directories(log_dir() / "quarn-folder.log");
    ASSERT_TRUE(storage_clear(paths(), m_live, "logs"));
    EXPECT_EQ(entries_of(log_dir()), (std::vector<std::string>{"QUARN-2025-01-01.LOG", "other.txt", "quarn-folder.log"}));
}

TEST_F(ClearTest, OtherCategoriesCannotBeCleared) {
    // Each of these ids, known categories and an unknown one alike, is refused with the same
    // message and the id appended.
    for (const char* id : {"stt", "inspirations", "transcriptions", "vault", "reports", "nope"}) {
        auto cleared = storage_clear(paths(), m_live, id);
        ASSERT_FALSE(cleared);
        EXPECT_EQ(cleared.error(), fmt::format("Storage category cannot be cleared: {}", id));
    }
}

}  // namespace
}  // namespace quarn::storage::testing
