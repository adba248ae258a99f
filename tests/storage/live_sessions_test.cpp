// The session-id rule and the guarded deletion of a live session's folder.

#include <gtest/gtest.h>

#include "storage/storage_test_support.h"

namespace quarn::storage {
namespace {

using testing::write_bytes;

// Fixture for the data-folder layout, where session folders sit under live-translations/recovery.
class LiveSessionFolders : public testing::StorageTest {
protected:
    fs::path recordings() const { return data_dir() / "live-translations" / "recovery"; }
};

TEST(LiveSessionId, Rule) {
    // Letters, digits, '-', '.' and '_' pass, as does a 128-character id; empty, '/', space,
    // non-ASCII, backslash and 129 characters fail.
    for (std::string_view id : {"a", "A-1.b_2", ".."}) EXPECT_TRUE(valid_live_session_id(id)) << id;
    std::string longest(128, 'x');
    EXPECT_TRUE(valid_live_session_id(longest));
    for (std::string_view id : {"", "a/b", "a b", "é", "a\\b"}) EXPECT_FALSE(valid_live_session_id(id)) << id;
    EXPECT_FALSE(valid_live_session_id(longest + "x"));
}

TEST_F(LiveSessionFolders, DeletesTheSessionFolderOnly) {
    write_bytes(recordings() / "s1" / "master.wav", "RIFF");
    write_bytes(recordings() / "s2" / "master.wav", "RIFF");
    ASSERT_TRUE(delete_live_session_dir(paths(), "s1"));
    EXPECT_FALSE(fs::exists(recordings() / "s1"));
    EXPECT_TRUE(fs::exists(recordings() / "s2"));
    // Deleting a folder that is already gone still succeeds.
    EXPECT_TRUE(delete_live_session_dir(paths(), "s1")) << "already gone";
}

TEST_F(LiveSessionFolders, NeverTheRecordingsFolderOrAnythingOutsideIt) {
    write_bytes(recordings() / "s2" / "master.wav", "RIFF");
    write_bytes(m_root / "elsewhere" / "keep.txt", "k");
    // Symlinks inside the recordings folder, one leading out and one to another session, are
    // refused like "." and "..", which pass the id rule but name the recordings folder and its
    // parent.
    fs::create_directory_symlink(m_root / "elsewhere", recordings() / "linked");
    fs::create_directory_symlink(recordings() / "s2", recordings() / "alias");  // another session's folder
    for (const char* id : {".", "..", "linked", "alias"}) {
        auto refused = delete_live_session_dir(paths(), id);
        ASSERT_FALSE(refused) << id;
        EXPECT_EQ(refused.error(), "refusing to delete a path outside the recordings directory");
    }
    EXPECT_TRUE(fs::exists(recordings() / "s2" / "master.wav"));
    EXPECT_TRUE(fs::exists(m_root / "elsewhere" / "keep.txt"));
    // An id failing the rule gets its own message, distinct from the outside-path one.
    EXPECT_EQ(delete_live_session_dir(paths(), "a/b").error(), "invalid live translation session id");
}

TEST_F(LiveSessionFolders, InTheVaultTheSessionIsUnderRecordings) {
    enable_vault();
    write_bytes(vault_dir() / "Recordings" / "s1" / "master.wav", "RIFF");
    ASSERT_TRUE(delete_live_session_dir(paths(), "s1"));
    EXPECT_FALSE(fs::exists(vault_dir() / "Recordings" / "s1"));
    // Only the session folder goes; Recordings itself stays.
    EXPECT_TRUE(fs::exists(vault_dir() / "Recordings"));
}

}  // namespace
}  // namespace quarn::storage
