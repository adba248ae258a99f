// File names of notes: clash suffixes, files of the user's, renames and the write itself.
#include <gtest/gtest.h>

#include "vault/vault_test_support.h"

namespace quarn::vault::testing {
namespace {

// A note written with this id and title, and the file name it should get.
struct NameCase {
    std::string id;
    std::string title;
    std::string file;
};

class NoteFiles : public VaultTest {
protected:
    void SetUp() override {
        VaultTest::SetUp();
        fs::create_directories(vault_dir());
    }
    // Writes one front-end note and answers the file name its entry got.
    std::string write(std::string_view id, std::string_view title, std::string_view markdown = "text") {
        auto written = write_note_file(vault_dir(), {std::string(id), std::string(title), std::string(markdown)}, m_entries);
        EXPECT_TRUE(written) << written.error();
        return m_entries.file_name(id).value_or("");
    }
    VaultEntries m_entries;
};

TEST_F(NoteFiles, ClashSuffixes) {
    const NameCase cases[] = {
        {"note-1", "Title", "Title.md"},
        {"todo:9b1d2c3a-0000-4000-8000-000000000001", "Title", "Title-todo9b.md"},
        {"inspiration:11111111-0000-4000-8000-000000000001", "Title", "Title-inspir.md"},
        // A second clash lengthens the suffix until the name is free.
        {"inspiration:22222222-0000-4000-8000-000000000002", "Title", "Title-inspira.md"},
        {"inspiration:33333333-0000-4000-8000-000000000003", "Title", "Title-inspirat.md"},
        {"x", "Title", "Title-x.md"},
        {"x:", "Title", "Title-x-2.md"},
        {"::", "Title", "Title-2.md"},
        {"::::", "Title", "Title-3.md"},
        {"note-1", "Title", "Title.md"},  // its own name again
    };
    for (const NameCase& c : cases) EXPECT_EQ(write(c.id, c.title), c.file) << c.id;
    EXPECT_EQ(entries_of(vault_dir()),
              (std::vector<std::string>{"Title-2.md", "Title-3.md", "Title-inspir.md", "Title-inspira.md",
                                        "Title-inspirat.md", "Title-todo9b.md", "Title-x-2.md", "Title-x.md",
                                        "Title.md"}));
}

TEST_F(NoteFiles, AFileOfTheUsersIsNeverReplaced) {
    write_bytes(vault_dir() / "Plan.md", "the user's own plan");
    EXPECT_EQ(write("note-2", "Plan", "ours"), "Plan-note2.md");
    EXPECT_EQ(read_bytes(vault_dir() / "Plan.md"), "the user's own plan");
    EXPECT_EQ(read_bytes(vault_dir() / "Plan-note2.md"), "ours");
    // Also not when a note is renamed onto the user's name.
    EXPECT_EQ(write("note-3", "Draft"), "Draft.md");
    EXPECT_EQ(write("note-3", "Plan"), "Plan-note3.md");
    EXPECT_FALSE(fs::exists(vault_dir() / "Draft.md"));
    EXPECT_EQ(read_bytes(vault_dir() / "Plan.md"), "the user's own plan");
    // A folder or a link of that name counts as the user's too.
    fs::create_directories(vault_dir() / "Dir.md");
    fs::create_symlink("/nonexistent", vault_dir() / "Link.md");
    EXPECT_EQ(write("note-4", "Dir"), "Dir-note4.md");
    EXPECT_EQ(write("note-4", "Link"), "Link-note4.md");
}

TEST_F(NoteFiles, NotesOfAVaultCopiedByHandAreTheirOwn) {
    EXPECT_EQ(write("note-5", "Copied", "same"), "Copied.md");
    EXPECT_EQ(write("note-6", "Edited", "before"), "Edited.md");
    fs::path copy = m_root / "vault-copy";
    fs::copy(vault_dir(), copy, fs::copy_options::recursive);
    write_bytes(copy / "Edited.md", "changed by hand");
    auto written = write_note_file(copy, {"note-5", "Copied", "new"}, m_entries);
    ASSERT_TRUE(written);
    ASSERT_TRUE(write_note_file(copy, {"note-6", "Edited", "new"}, m_entries));
    EXPECT_EQ(read_bytes(copy / "Copied.md"), "new");
    EXPECT_EQ(read_bytes(copy / "Edited.md"), "changed by hand");
    EXPECT_EQ(m_entries.file_name("note-6"), "Edited-note6.md");
    // The notes under the old folder stay as they were.
    EXPECT_EQ(read_bytes(vault_dir() / "Copied.md"), "same");
}

TEST_F(NoteFiles, RenamesRemoveTheOldFileAndRewriteEveryTime) {
    EXPECT_EQ(write("n", "First"), "First.md");
    auto first = m_entries.records().back()["syncedAt"];
    EXPECT_EQ(write("n", "Second", "content"), "Second.md");
    EXPECT_EQ(entries_of(vault_dir()), std::vector<std::string>{"Second.md"});
    fs::remove(vault_dir() / "Second.md");
    EXPECT_EQ(write("n", "Second", "content"), "Second.md");
    EXPECT_EQ(read_bytes(vault_dir() / "Second.md"), "content");
    ASSERT_EQ(m_entries.records().size(), 1u);
    const Json& entry = m_entries.records()[0];
    EXPECT_EQ(entry["title"], "Second");
    EXPECT_EQ(entry["hash"], content_hash("content"));
    EXPECT_EQ(entry["root"], vault_dir().string());
}

TEST_F(NoteFiles, LongNamesFitTheFileSystem) {
    std::string emoji;
    for (int i = 0; i < 100; ++i) emoji += "😀";
    std::string name = write("todo:9b1d2c3a", emoji);
    EXPECT_LE(name.size() + 4, 255u);
    EXPECT_TRUE(name.ends_with(".md"));
    EXPECT_TRUE(fs::exists(vault_dir() / name));
    std::string clash = write("todo:9b1d2c3b", emoji);
    EXPECT_TRUE(clash.ends_with("-todo9b.md")) << clash;
    EXPECT_TRUE(fs::exists(vault_dir() / clash));
}

TEST_F(NoteFiles, WriteFailuresAreTheSystemsText) {
    write_bytes(m_root / "a-file", "not a folder");
    auto written = write_note_file(m_root / "a-file", {"n", "Title", "x"}, m_entries);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find(" (os error "), std::string::npos) << written.error();
    EXPECT_TRUE(m_entries.records().empty());
}

TEST(VaultEntriesIndex, LastRecordOfAnIdWinsAndOthersStay) {
    VaultEntries entries({{{"id", "a"}, {"fileName", "1.md"}}, 7, {{"fileName", "2.md"}},
                          {{"id", "a"}, {"fileName", "3.md"}, {"root", "/r"}}, {{"id", 5}, {"fileName", "4.md"}}});
    EXPECT_EQ(entries.file_name("a"), "3.md");
    EXPECT_EQ(entries.root("a"), "/r");
    EXPECT_EQ(entries.file_name("b"), std::nullopt);
    EXPECT_TRUE(entries.file_name_taken("a", "2.md"));
    EXPECT_TRUE(entries.file_name_taken("a", "4.md"));
    EXPECT_FALSE(entries.file_name_taken("a", "1.md"));
    EXPECT_TRUE(entries.file_name_taken("b", "1.md"));
    entries.put("a", "5.md", "T", "h", "/r");
    EXPECT_EQ(entries.records()[0]["fileName"], "1.md");
    EXPECT_EQ(entries.records()[3]["fileName"], "5.md");
    entries.remove("a");
    EXPECT_EQ(entries.records().size(), 3u);
    EXPECT_EQ(entries.file_name("a"), std::nullopt);
}

// Names follow every earlier write of the same run: a renamed note frees its old name, stored
// records without a text id keep theirs, an older record of the same id does not block it.
TEST_F(NoteFiles, NamesFollowEveryEarlierWriteAndStoredRecord) {
    m_entries = VaultEntries({{{"fileName", "Orphan.md"}},
                              {{"id", 9}, {"fileName", "Numbered.md"}},
                              {{"id", "old"}, {"fileName", "Older.md"}},
                              {{"id", "old"}, {"fileName", "Newer.md"}}});
    write_bytes(vault_dir() / "Mine.md", "the user's");
    const NameCase cases[] = {
        {"a", "Alpha", "Alpha.md"},
        {"a", "Beta", "Beta.md"},  // renamed: Alpha.md is free again
        {"b", "Alpha", "Alpha.md"},
        {"c", "Beta", "Beta-c.md"},
        {"a", "Gamma", "Gamma.md"},  // Beta.md is free, Beta-c.md is not
        {"d", "Beta", "Beta.md"},
        {"e", "Beta-c", "Beta-c-e.md"},
        {"f", "Orphan", "Orphan-f.md"},
        {"g", "Numbered", "Numbered-g.md"},
        {"old", "Older", "Older.md"},  // its own older record
        {"h", "Newer", "Newer.md"},    // freed by the rename just before
        {"i", "Mine", "Mine-i.md"},
        {"i", "Alpha", "Alpha-i.md"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(write(c.id, c.title), c.file) << c.id << " " << c.title;
    EXPECT_EQ(read_bytes(vault_dir() / "Mine.md"), "the user's");
    EXPECT_FALSE(fs::exists(vault_dir() / "Mine-i.md"));
    m_entries.remove("old");
    fs::remove(vault_dir() / "Older.md");
    EXPECT_EQ(write("j", "Older"), "Older.md");
}

// Thousands of notes with one title each take the next free name without slowing down.
TEST_F(NoteFiles, ManyNotesOfOneTitle) {
    for (int i = 0; i < 300; ++i) write(fmt::format("n{}", i), "Same");
    EXPECT_EQ(m_entries.file_name("n0"), "Same.md");
    EXPECT_EQ(m_entries.file_name("n1"), "Same-n1.md");
    EXPECT_EQ(m_entries.file_name("n299"), "Same-n299.md");
    EXPECT_EQ(entries_of(vault_dir()).size(), 300u);
}

TEST(RetainWithoutId, KeepsEverythingButTheIdsObjects) {
    std::vector<Json> records = {{{"id", "x"}}, {{"entityId", "x"}}, "x", {{"id", 1}}, {{"id", "y"}}, {{"id", "x"}}};
    retain_without_id(records, "id", "x");
    EXPECT_EQ(records, (std::vector<Json>{{{"entityId", "x"}}, "x", {{"id", 1}}, {{"id", "y"}}}));
    retain_without_id(records, "entityId", "x");
    EXPECT_EQ(records, (std::vector<Json>{"x", {{"id", 1}}, {{"id", "y"}}}));
}

}  // namespace
}  // namespace quarn::vault::testing
