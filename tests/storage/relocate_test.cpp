/*
 * Tests relocate_media, which moves media between the data-folder layout and the vault layout and
 * rewrites sourcePath fields in the local-transcriptions index to follow them. The fixture adds
 * records and reads their sourcePath back, and fill_data_layout seeds one file of each kind, a
 * staging folder and a record pointing elsewhere. Tests cover both directions, refusal during a
 * live session, clashes that are never overwritten, moves across volumes, an unreadable index
 * stopping everything, the startup entry point, and the helpers rewrite_transcription_paths and
 * copy_dir_recursive.
 */
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "storage/storage_test_support.h"
#include "support/peer.h"

namespace quarn::storage::testing {
namespace {

class RelocateTest : public StorageTest {
protected:
    // Vault enabled at the fixture's vault folder; the tests pair it with VaultConfig{} for the
    // data-folder layout.
    VaultConfig vault_on() const { return VaultConfig{true, vault_dir().string()}; }

    void add_record(const std::string& id, const fs::path& source) {
        ASSERT_TRUE(local_store::upsert_record(paths(), "local-transcriptions",
                                               {{"id", id}, {"sourcePath", source.string()}}));
    }
    // Assumes the record exists: find_record's result is dereferenced twice without a check.
    fs::path source_of(const std::string& id) {
        auto record = local_store::find_record(paths(), "local-transcriptions", id);
        return (**record)["sourcePath"].get<std::string>();
    }
    // Media in the data-folder layout, each with a record.
    void fill_data_layout() {
        write_bytes(data_dir() / "recordings" / "card" / "c1.wav", "card");
        write_bytes(data_dir() / "live-translations" / "recovery" / "s1" / "master.wav", "live");
        write_bytes(data_dir() / "audio-edits" / "e1.wav", "edit");
        write_bytes(data_dir() / "inspirations" / "i1" / "audio.wav", "memo");
        // Staging content is not carried into the vault; the test below expects it gone.
        write_bytes(data_dir() / "inspirations" / "staging" / "img.png", "img");
        add_record("card", data_dir() / "recordings" / "card" / "c1.wav");
        add_record("local:live:s1", data_dir() / "live-translations" / "recovery" / "s1" / "master.wav");
        add_record("edit", data_dir() / "audio-edits" / "e1.wav");
        // A source outside every media folder, which relocation must leave as it is.
        add_record("outside", "/elsewhere/x.wav");
    }
};

TEST_F(RelocateTest, EnablingTheVaultMovesEveryKindAndRewritesRecords) {
    fill_data_layout();
    // Data layout to vault: recordings/card goes to Recordings/Card, recovery sessions straight
    // into Recordings, audio-edits to Transcriptions, and inspirations to Inspirations.
    ASSERT_TRUE(relocate_media(paths(), m_live, VaultConfig{}, vault_on()));

    EXPECT_EQ(read_bytes(vault_dir() / "Recordings" / "Card" / "c1.wav"), "card");
    EXPECT_EQ(read_bytes(vault_dir() / "Recordings" / "s1" / "master.wav"), "live");
    EXPECT_EQ(read_bytes(vault_dir() / "Transcriptions" / "e1.wav"), "edit");
    EXPECT_EQ(read_bytes(vault_dir() / "Inspirations" / "i1" / "audio.wav"), "memo");
    EXPECT_FALSE(fs::exists(vault_dir() / "Inspirations" / "staging"));
    // Emptied data-folder media trees, including the live-translations parent, are removed.
    for (const char* gone : {"recordings", "live-translations", "audio-edits", "inspirations"})
        EXPECT_FALSE(fs::exists(data_dir() / gone)) << gone;

    EXPECT_EQ(source_of("card"), vault_dir() / "Recordings" / "Card" / "c1.wav");
    EXPECT_EQ(source_of("local:live:s1"), vault_dir() / "Recordings" / "s1" / "master.wav");
    EXPECT_EQ(source_of("edit"), vault_dir() / "Transcriptions" / "e1.wav");
    EXPECT_EQ(source_of("outside"), "/elsewhere/x.wav");
}

TEST_F(RelocateTest, DisablingTheVaultMovesCardRecordingsWithTheirOwnKind) {
    fill_data_layout();
    ASSERT_TRUE(relocate_media(paths(), m_live, VaultConfig{}, vault_on()));
    // In the vault, Card sits among the sessions in Recordings, but on the way back it returns to
    // recordings/card rather than becoming a session named Card.
    ASSERT_TRUE(relocate_media(paths(), m_live, vault_on(), VaultConfig{}));

    EXPECT_EQ(read_bytes(data_dir() / "recordings" / "card" / "c1.wav"), "card");
    EXPECT_EQ(read_bytes(data_dir() / "live-translations" / "recovery" / "s1" / "master.wav"), "live");
    EXPECT_FALSE(fs::exists(data_dir() / "live-translations" / "recovery" / "Card"));
    EXPECT_FALSE(fs::exists(vault_dir() / "Recordings"));
    EXPECT_EQ(source_of("card"), data_dir() / "recordings" / "card" / "c1.wav");
    EXPECT_EQ(source_of("local:live:s1"), data_dir() / "live-translations" / "recovery" / "s1" / "master.wav");
}

TEST_F(RelocateTest, RefusedDuringALiveSessionUnlessTheRootStays) {
    fill_data_layout();
    m_live.active = true;
    auto moved = relocate_media(paths(), m_live, VaultConfig{}, vault_on());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "现场录音进行中，请先结束录音再更改存储位置");
    // Refused before the vault folder is even created.
    EXPECT_FALSE(fs::exists(vault_dir()));
    // A move whose root stays the data folder, here a disabled vault config, is allowed even while
    // recording.
    EXPECT_TRUE(relocate_media(paths(), m_live, VaultConfig{}, VaultConfig{false, vault_dir().string()}));
}

TEST_F(RelocateTest, NeverOverwritesAndPartialFailureKeepsEveryRecordOnAnExistingFile) {
    fs::path recovery = data_dir() / "live-translations" / "recovery";
    for (const char* s : {"s1", "s2", "s3", "s4"}) {
        write_bytes(recovery / s / "master.wav", s);
        add_record(fmt::format("local:live:{}", s), recovery / s / "master.wav");
    }
    // A plain file named s3 blocks that session, and an existing e2.wav in Transcriptions blocks
    // that export.
    write_bytes(vault_dir() / "Recordings" / "s3", "the user's own file");
    write_bytes(data_dir() / "audio-edits" / "e1.wav", "edit");
    write_bytes(data_dir() / "audio-edits" / "e2.wav", "edit");
    write_bytes(vault_dir() / "Transcriptions" / "e2.wav", "the user's own export");
    write_bytes(data_dir() / "inspirations" / "i1" / "a.wav", "memo");

    auto moved = relocate_media(paths(), m_live, VaultConfig{}, vault_on());
    ASSERT_FALSE(moved);
    // Each clash names the entry and what lies in its way.
    EXPECT_EQ(moved.error(),
              fmt::format("recordings: {} cannot move to {}, which already exists；audio-editor exports: {} cannot "
                          "move to {}, which already exists",
                          (recovery / "s3").string(), (vault_dir() / "Recordings" / "s3").string(),
                          (data_dir() / "audio-edits" / "e2.wav").string(),
                          (vault_dir() / "Transcriptions" / "e2.wav").string()));
    EXPECT_EQ(read_bytes(vault_dir() / "Recordings" / "s3"), "the user's own file");
    EXPECT_EQ(read_bytes(vault_dir() / "Transcriptions" / "e2.wav"), "the user's own export");
    EXPECT_EQ(read_bytes(recovery / "s3" / "master.wav"), "s3");
    EXPECT_TRUE(fs::exists(vault_dir() / "Inspirations" / "i1" / "a.wav"));  // other kinds go on
    // Moved sessions have rewritten records and s3 keeps its old one, so every sourcePath reads
    // back its own content.
    for (const char* s : {"s1", "s2", "s3", "s4"}) {
        fs::path source = source_of(fmt::format("local:live:{}", s));
        EXPECT_EQ(read_bytes(source), s) << source;
    }
}

TEST_F(RelocateTest, FolderEntriesAcrossVolumesAreCopiedThenDeleted) {
    fs::path other = "/dev/shm";
    struct stat a {}, b {};
    // Needs /dev/shm on a different device than m_root, since a rename cannot cross devices and
    // folders must then be copied and deleted; without it the test cannot run.
    if (::stat(other.c_str(), &a) != 0 || ::stat(m_root.c_str(), &b) != 0 || a.st_dev == b.st_dev)
        QUARN_PEER_MISSING("no second volume at /dev/shm");
    // The process id keeps concurrent runs apart; the folder is removed before and after the test.
    fs::path vault = other / fmt::format("quarn-vault-{}", ::getpid());
    fs::remove_all(vault);
    write_bytes(data_dir() / "live-translations" / "recovery" / "s1" / "deep" / "mic.wav", "mic");
    write_bytes(data_dir() / "audio-edits" / "e1.wav", "edit");
    add_record("local:live:s1", data_dir() / "live-translations" / "recovery" / "s1" / "deep" / "mic.wav");

    ASSERT_TRUE(relocate_media(paths(), m_live, VaultConfig{}, VaultConfig{true, vault.string()}));
    EXPECT_EQ(read_bytes(vault / "Recordings" / "s1" / "deep" / "mic.wav"), "mic");
    EXPECT_EQ(read_bytes(vault / "Transcriptions" / "e1.wav"), "edit");
    EXPECT_FALSE(fs::exists(data_dir() / "live-translations"));
    EXPECT_EQ(source_of("local:live:s1"), vault / "Recordings" / "s1" / "deep" / "mic.wav");
    fs::remove_all(vault);
}

TEST_F(RelocateTest, UnreadableRecordsStopBeforeAnythingMoves) {
    fill_data_layout();
    // The index is read before anything moves, so a parse failure leaves every file in place and
    // creates no vault folder.
    write_bytes(data_dir() / "local-transcriptions" / "index.json", "[oops");
    EXPECT_FALSE(relocate_media(paths(), m_live, VaultConfig{}, vault_on()));
    EXPECT_FALSE(fs::exists(vault_dir()));
    EXPECT_TRUE(fs::exists(data_dir() / "audio-edits" / "e1.wav"));
}

TEST_F(RelocateTest, AtStartupMovesIntoAnEnabledVaultOnly) {
    fill_data_layout();
    // Enabled with a blank path gives no vault folder, so startup moves nothing yet still
    // succeeds.
    write_vault_config({{"enabled", true}, {"path", "  "}});
    ASSERT_TRUE(relocate_media_at_startup(paths(), m_live));
    EXPECT_TRUE(fs::exists(data_dir() / "audio-edits" / "e1.wav"));

    // A disabled vault is not a target at startup, even with a valid path.
    write_vault_config({{"enabled", false}, {"path", vault_dir().string()}});
    ASSERT_TRUE(relocate_media_at_startup(paths(), m_live));
    EXPECT_FALSE(fs::exists(vault_dir()));

    enable_vault();
    ASSERT_TRUE(relocate_media_at_startup(paths(), m_live));
    EXPECT_TRUE(fs::exists(vault_dir() / "Transcriptions" / "e1.wav"));
}

TEST_F(RelocateTest, RewriteMatchesWholeComponentsAndWritesOnlyOnChange) {
    add_record("a", "/old/rec/s1/master.wav");
    add_record("b", "/old/recordings/x.wav");
    add_record("c", "/old/rec");
    // A non-text sourcePath is skipped, so only three records are counted.
    ASSERT_TRUE(local_store::upsert_record(paths(), "local-transcriptions", {{"id", "d"}, {"sourcePath", 5}}));
    fs::path file = index_of("local-transcriptions");
    // Matching is by whole path components: "/old/rec" matches a and c but not
    // "/old/recordings/x.wav", which only the "/old" pair rewrites; a, matched by both pairs,
    // takes the "/old/rec" one.
    std::vector<std::pair<fs::path, fs::path>> moved = {{"/old/rec", "/new/Recordings"}, {"/old", "/other"}};
    EXPECT_EQ(*rewrite_transcription_paths(file, moved), 3u);
    EXPECT_EQ(source_of("a"), "/new/Recordings/s1/master.wav");
    EXPECT_EQ(source_of("b"), "/other/recordings/x.wav");
    EXPECT_EQ(source_of("c"), "/new/Recordings");

    std::string before = read_bytes(file);
    auto written = fs::last_write_time(file);
    // No match returns 0 and leaves the file untouched, contents and modification time alike.
    EXPECT_EQ(*rewrite_transcription_paths(file, {{"/nowhere", "/else"}}), 0u);
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(fs::last_write_time(file), written);
}

TEST_F(RelocateTest, CopyDirRecursiveCopiesTreesAndReplacesFiles) {
    write_bytes(m_root / "src" / "a" / "b.txt", "new");
    write_bytes(m_root / "src" / "c.txt", "c");
    write_bytes(m_root / "dst" / "c.txt", "old");
    // Copies into an existing destination, replacing c.txt and creating the a folder.
    ASSERT_TRUE(copy_dir_recursive(m_root / "src", m_root / "dst"));
    EXPECT_EQ(read_bytes(m_root / "dst" / "a" / "b.txt"), "new");
    EXPECT_EQ(read_bytes(m_root / "dst" / "c.txt"), "c");
    // A missing source fails with the OS text for ENOENT.
    EXPECT_EQ(copy_dir_recursive(m_root / "missing", m_root / "dst").error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace quarn::storage::testing
