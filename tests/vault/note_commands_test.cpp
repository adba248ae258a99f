// The vault's configuration and the front end's notes: what the vault commands do, on temporary
// folders.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/env_guard.h"
#include "vault/vault_test_support.h"

namespace quarn::vault::testing {
namespace {

using storage::testing::FakeLiveSessions;

// The markdown defaults so tests that only care about ids and titles can leave it out.
VaultNote note(std::string id, std::string title, std::string markdown = "# text\n") {
    return {std::move(id), std::move(title), std::move(markdown)};
}

class NoteCommands : public VaultTest {
protected:
    // The config file sits in the data folder, not the vault, so it can be read before any vault
    // folder exists.
    fs::path config_file() const { return data_dir() / "local-vault" / "config.json"; }
    Json stored_config() const { return Json::parse(read_bytes(config_file())); }
};

// A missing, unreadable, wrongly typed or enabled-less file gives the disabled default rather than
// an error. Extra keys are ignored, and the two-element array form is accepted with its path kept
// untrimmed.
TEST_F(NoteCommands, ConfigurationAsStoredOrTheDefault) {
    struct Case {
        std::optional<std::string> file;
        Json expected;
    };
    const Json off = {{"enabled", false}, {"path", nullptr}};
    const Case cases[] = {
        {std::nullopt, off},
        {R"({"path": "/v"})", off},
        {"not json", off},
        {R"({"enabled": true, "enabled": false})", off},
        {R"({"enabled": "yes"})", off},
        {R"({"enabled": true, "path": "/v", "extra": 1})", {{"enabled", true}, {"path", "/v"}}},
        {R"([true, " /v "])", {{"enabled", true}, {"path", " /v "}}},
        {R"({"enabled": true, "path": null})", {{"enabled", true}, {"path", nullptr}}},
    };
    for (const Case& c : cases) {
        // Each case starts without a file, so the no-file case does not see the previous case's
        // bytes.
        fs::remove(config_file());
        if (c.file) write_bytes(config_file(), *c.file);
        auto config = storage::load_vault_config(paths());
        ASSERT_TRUE(config) << config.error();
        EXPECT_EQ(config_to_json(*config), c.expected) << c.file.value_or("(none)");
    }
    // A path byte that is not valid UTF-8 makes loading fail, unlike the malformed cases above,
    // which fall back to the default.
    write_bytes(config_file(), "{\"enabled\": true, \"path\": \"\xff\"}");
    EXPECT_FALSE(storage::load_vault_config(paths()));
}

// Saving creates the expanded folder "~/Notes" under HOME while storing the path exactly as typed,
// trailing space included. The file is two-space-indented JSON with no trailing newline. Only
// config.json is left in local-vault, so no temporary file stays behind.
TEST_F(NoteCommands, SavingStoresTheConfigurationAsTypedAndAtomically) {
    ::quarn::testing::EnvGuard home("HOME");
    // HOME points inside the test root so "~" expands to a temporary folder, and the guard
    // restores it afterwards.
    setenv("HOME", (m_root / "home").c_str(), 1);
    ASSERT_TRUE(save_config(paths(), m_live, {true, "~/Notes "}));
    EXPECT_TRUE(fs::is_directory(m_root / "home" / "Notes"));
    EXPECT_EQ(read_bytes(config_file()), "{\n  \"enabled\": true,\n  \"path\": \"~/Notes \"\n}");
    EXPECT_EQ(entries_of(data_dir() / "local-vault"), std::vector<std::string>{"config.json"});

    ASSERT_TRUE(save_config(paths(), m_live, {false, std::nullopt}));
    // A disabled configuration with no path stores null.
    EXPECT_EQ(read_bytes(config_file()), "{\n  \"enabled\": false,\n  \"path\": null\n}");
}

// A blank path for an enabled vault is refused before the config file is written or any media is
// moved.
TEST_F(NoteCommands, AnUnusableFolderIsRefusedBeforeAnythingChanges) {
    write_bytes(data_dir() / "audio-edits" / "e1.wav", "edit");
    auto saved = save_config(paths(), m_live, {true, "  "});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Vault folder is not configured");
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_TRUE(fs::exists(data_dir() / "audio-edits" / "e1.wav"));
    // A disabled configuration needs no folder.
    EXPECT_TRUE(save_config(paths(), m_live, {false, "  "}));
}

// Enabling moves audio-editor exports to the vault's Transcriptions folder and inspiration media
// to Inspirations, and removes the emptied audio-edits folder. Disabling moves them back and
// removes Transcriptions from the vault.
TEST_F(NoteCommands, SavingMovesTheMediaAndBackAgain) {
    write_bytes(data_dir() / "audio-edits" / "e1.wav", "edit");
    write_bytes(data_dir() / "inspirations" / "i1" / "memo.m4a", "memo");
    ASSERT_TRUE(save_config(paths(), m_live, {true, vault_dir().string()}));
    EXPECT_EQ(read_bytes(vault_dir() / "Transcriptions" / "e1.wav"), "edit");
    EXPECT_EQ(read_bytes(vault_dir() / "Inspirations" / "i1" / "memo.m4a"), "memo");
    EXPECT_FALSE(fs::exists(data_dir() / "audio-edits"));
    // The same configuration again moves nothing and still rewrites the file.
    fs::remove(config_file());
    ASSERT_TRUE(save_config(paths(), m_live, {true, vault_dir().string()}));
    EXPECT_TRUE(fs::exists(config_file()));
    EXPECT_TRUE(fs::exists(vault_dir() / "Transcriptions" / "e1.wav"));

    ASSERT_TRUE(save_config(paths(), m_live, {false, vault_dir().string()}));
    EXPECT_EQ(read_bytes(data_dir() / "audio-edits" / "e1.wav"), "edit");
    EXPECT_EQ(read_bytes(data_dir() / "inspirations" / "i1" / "memo.m4a"), "memo");
    EXPECT_FALSE(fs::exists(vault_dir() / "Transcriptions"));
}

// A destination file that already exists stops the move, and the error names both paths. The
// configuration is then not saved.
TEST_F(NoteCommands, ARefusedRelocationKeepsTheStoredConfiguration) {
    write_bytes(data_dir() / "audio-edits" / "e1.wav", "edit");
    write_bytes(vault_dir() / "Transcriptions" / "e1.wav", "the user's");
    auto saved = save_config(paths(), m_live, {true, vault_dir().string()});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), fmt::format("audio-editor exports: {} cannot move to {}, which already exists",
                                         (data_dir() / "audio-edits" / "e1.wav").string(),
                                         (vault_dir() / "Transcriptions" / "e1.wav").string()));
    EXPECT_FALSE(fs::exists(config_file()));

    FakeLiveSessions recording;
    // An active live session blocks any save that would change where media is stored.
    recording.active = true;
    fs::remove(vault_dir() / "Transcriptions" / "e1.wav");
    saved = save_config(paths(), recording, {true, vault_dir().string()});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "现场录音进行中，请先结束录音再更改存储位置");
    EXPECT_FALSE(fs::exists(config_file()));
    // A save that keeps the storage root goes through while recording.
    EXPECT_TRUE(save_config(paths(), recording, {false, vault_dir().string()}));
}

// The default lies under Documents in the test's home folder, and asking for it does not create
// that folder.
TEST_F(NoteCommands, DefaultPathIsBelowTheDocumentsFolder) {
    auto path = default_path(paths());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (m_root / "home" / "Documents" / "Quarn知识库").string());
    EXPECT_FALSE(fs::exists(m_root / "home" / "Documents"));
}

// Both the single and the batch write refuse while the vault is disabled, and an enabled vault
// with a blank path gives its own error. Neither creates the note index.
TEST_F(NoteCommands, NotesNeedTheVault) {
    auto written = write_note(paths(), note("n1", "Title"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Local vault is disabled");
    auto batch = write_notes(paths(), {note("n1", "Title")}, nullptr);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), "Local vault is disabled");
    write_vault_config({{"enabled", true}, {"path", " "}});
    EXPECT_EQ(write_note(paths(), note("n1", "Title")).error(), "Vault folder is not configured");
    EXPECT_FALSE(fs::exists(index_of(kNoteEntries)));
}

// The title "Plan: week 1" becomes the file name "Plan week 1.md" with the colon dropped, placed
// directly in the vault folder. The markdown is written as given.
TEST_F(NoteCommands, WriteReadAndRemoveANote) {
    enable_vault();
    ASSERT_TRUE(write_note(paths(), note("n1", "Plan: week 1", "# Plan\n")));
    EXPECT_EQ(read_bytes(vault_dir() / "Plan week 1.md"), "# Plan\n");
    EXPECT_EQ(entry(kNoteEntries, "n1")["fileName"], "Plan week 1.md");
    EXPECT_EQ(*read_note(paths(), "n1"), std::optional<std::string>("# Plan\n"));
    // An unknown id reads as no note, not as an error.
    EXPECT_EQ(*read_note(paths(), "unknown"), std::nullopt);

    // Off: nothing is read, nothing is removed.
    write_vault_config({{"enabled", false}, {"path", vault_dir().string()}});
    EXPECT_EQ(*read_note(paths(), "n1"), std::nullopt);
    // While the vault is off, removal still succeeds but touches no file.
    ASSERT_TRUE(remove_note(paths(), "n1"));
    EXPECT_TRUE(fs::exists(vault_dir() / "Plan week 1.md"));

    enable_vault();
    auto before = fs::last_write_time(index_of(kNoteEntries));
    // Removing an unknown id does not rewrite the index, as the unchanged modification time shows.
    ASSERT_TRUE(remove_note(paths(), "unknown"));
    EXPECT_EQ(fs::last_write_time(index_of(kNoteEntries)), before);
    ASSERT_TRUE(remove_note(paths(), "n1"));
    EXPECT_FALSE(fs::exists(vault_dir() / "Plan week 1.md"));
    EXPECT_EQ(entries(kNoteEntries), std::vector<Json>{});
}

// When the note's file was deleted outside the program, reading gives nothing and removal still
// drops the entry.
TEST_F(NoteCommands, ANoteWhoseFileWentIsNullAndStillRemovable) {
    enable_vault();
    ASSERT_TRUE(write_note(paths(), note("n1", "Gone")));
    fs::remove(vault_dir() / "Gone.md");
    EXPECT_EQ(*read_note(paths(), "n1"), std::nullopt);
    ASSERT_TRUE(remove_note(paths(), "n1"));
    EXPECT_TRUE(entry(kNoteEntries, "n1").is_null());
}

// The entry records the vault root it was written under, so after the vault moves, a same-named
// file in the new folder is neither read nor deleted.
TEST_F(NoteCommands, TheUsersFilesAreNeitherReadNorRemovedAsNotes) {
    enable_vault();
    ASSERT_TRUE(write_note(paths(), note("n1", "Shared", "ours")));
    // The vault moves; a file of the same name in the new folder is the user's.
    fs::path other = m_root / "other-vault";
    write_bytes(other / "Shared.md", "the user's");
    write_vault_config({{"enabled", true}, {"path", other.string()}});
    EXPECT_EQ(*read_note(paths(), "n1"), std::nullopt);
    ASSERT_TRUE(remove_note(paths(), "n1"));
    EXPECT_EQ(read_bytes(other / "Shared.md"), "the user's");
    // Entries edited to leave the folder read and delete nothing.
    auto records = *local_store::read_records(index_of(kNoteEntries));
    // This entry's file name leaves its root, so reading and removing it must touch nothing.
    records.push_back({{"id", "n2"}, {"fileName", "../outside.md"}, {"root", other.string()}});
    ASSERT_TRUE(local_store::write_records(index_of(kNoteEntries), records));
    write_bytes(m_root / "outside.md", "mine");
    EXPECT_EQ(*read_note(paths(), "n2"), std::nullopt);
    ASSERT_TRUE(remove_note(paths(), "n2"));
    EXPECT_EQ(read_bytes(m_root / "outside.md"), "mine");
}

// One failing note does not stop the batch. Progress is reported for every note, failed ones
// included, as "done/total title", and each error is prefixed with the note's title. The index
// keeps entries only for the notes that were written.
TEST_F(NoteCommands, ABatchIsolatesFailuresAndSavesOnce) {
    enable_vault();
    // The write goes through a sibling "<name>.tmp" path, so a non-empty directory of that name
    // makes renaming or writing it fail.
    fs::create_directories(vault_dir() / "Second.md.tmp" / "blocked");  // its write cannot go through
    std::vector<std::string> events;
    auto result = write_notes(paths(), {note("a", "First"), note("b", "Second"), note("c", "Third")},
                              [&](std::size_t done, std::size_t total, const std::string& title) {
                                  events.push_back(fmt::format("{}/{} {}", done, total, title));
                              });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(events, (std::vector<std::string>{"1/3 First", "2/3 Second", "3/3 Third"}));
    EXPECT_EQ(result->written, 2u);
    EXPECT_EQ(result->failed, 1u);
    ASSERT_EQ(result->errors.size(), 1u);
    EXPECT_TRUE(result->errors[0].starts_with("Second: ")) << result->errors[0];
    // The JSON dumps are compared as text, so this also checks the key order.
    EXPECT_EQ(sync_result_to_json(*result).dump(),
              (host::Json{{"written", 2}, {"failed", 1}, {"errors", {result->errors[0]}}}).dump())
        << "written, failed, errors in this order";
    EXPECT_TRUE(fs::exists(vault_dir() / "First.md"));
    EXPECT_TRUE(fs::exists(vault_dir() / "Third.md"));
    EXPECT_EQ(entries(kNoteEntries).size(), 2u);
    EXPECT_TRUE(entry(kNoteEntries, "b").is_null());
}

// Even an empty batch creates the vault folder and writes the note index as an empty array,
// without any progress call.
TEST_F(NoteCommands, AnEmptyBatchCreatesTheFolderAndRewritesTheEntries) {
    write_vault_config({{"enabled", true}, {"path", (m_root / "new-vault").string()}});
    int events = 0;
    auto result = write_notes(paths(), {}, [&](std::size_t, std::size_t, const std::string&) { ++events; });
    ASSERT_TRUE(result);
    EXPECT_EQ(sync_result_to_json(*result).dump(), R"({"written":0,"failed":0,"errors":[]})");
    EXPECT_EQ(events, 0);
    EXPECT_TRUE(fs::is_directory(m_root / "new-vault"));
    EXPECT_EQ(read_bytes(index_of(kNoteEntries)), "[]");
}

// A note decodes from an object, where unknown fields are ignored, or from an array of exactly
// three strings in the order fileId, title, markdown. Each failure yields the exact message
// listed.
TEST(VaultNoteDecoding, ObjectAndArrayForms) {
    struct Case {
        Json value;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {{{"fileId", "f"}, {"title", "t"}, {"markdown", "m"}, {"other", 1}}, ""},
        {{"f", "t", "m"}, ""},
        {{"f", "t"}, "invalid length 2, expected struct VaultNote with 3 elements"},
        {{"f", "t", "m", "x"}, "invalid length 4, expected fewer elements in array"},
        {{{"fileId", "f"}, {"title", "t"}}, "missing field `markdown`"},
        {{{"fileId", 1}, {"title", "t"}, {"markdown", "m"}}, "invalid type: integer `1`, expected a string"},
        {"note", "invalid type: string \"note\", expected struct VaultNote"},
    };
    for (const Case& c : cases) {
        auto decoded = json::decode_value<VaultNote>(c.value);
        if (c.error.empty()) {
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(decoded->file_id, "f");
            EXPECT_EQ(decoded->markdown, "m");
        } else {
            ASSERT_FALSE(decoded) << c.value;
            EXPECT_EQ(decoded.error(), c.error);
        }
    }
}

// In the array form the path may be left out and becomes nullopt, but enabled may not. The object
// form needs "enabled".
TEST(VaultConfigDecoding, TheSecondElementMayBeLeftOut) {
    EXPECT_EQ(*json::decode_value<VaultConfig>(Json{true}), (VaultConfig{true, std::nullopt}));
    EXPECT_EQ(json::decode_value<VaultConfig>(Json::array()).error(),
              "invalid length 0, expected struct VaultConfig with 2 elements");
    EXPECT_EQ(json::decode_value<VaultConfig>(Json{true, "/v", 1}).error(),
              "invalid length 3, expected fewer elements in array");
    EXPECT_EQ(json::decode_value<VaultConfig>(Json{{"path", "/v"}}).error(), "missing field `enabled`");
}

}  // namespace
}  // namespace quarn::vault::testing
