// Inspirations and to-dos as host notes: their files, front matter, media copies and removal.
#include <gtest/gtest.h>

#include "vault/vault_test_support.h"

namespace quarn::vault::testing {
namespace {

constexpr std::string_view kTodoId = "todo:9b1d2c3a-0000-4000-8000-000000000001";
constexpr std::string_view kInspirationId = "inspiration:5e7f0a1b-0000-4000-8000-000000000002";

Json todo(std::string_view title, Json extra = Json::object()) {
    Json record = {{"id", kTodoId},
                   {"title", title},
                   {"createdAt", "2025-03-01T08:00:00.000Z"},
                   {"updatedAt", "2025-03-02T09:30:00.000Z"},
                   {"completed", false}};
    record.update(extra);
    return record;
}

class HostNotes : public VaultTest {
protected:
    fs::path tasks() const { return fallback_root() / "Tasks"; }
    fs::path journal() const { return fallback_root() / "Journal"; }
    fs::path media() const { return data_dir() / "inspirations" / "5e7f0a1b-0000-4000-8000-000000000002"; }
};

// Trimming, date cutting and the check mark all show here: the title "  Call Ann " is trimmed to
// "Call Ann" for the file name, heading and task line, the due timestamp 2025-03-09T10:00:00Z is
// cut to its date, and completed true gives "[x]".
TEST_F(HostNotes, TodoGolden) {
    write_todo_note(paths(), todo("  Call Ann ", {{"dueDate", "2025-03-09T10:00:00Z"}, {"completed", true}}));
    EXPECT_EQ(read_bytes(tasks() / "Call Ann.md"),
              "---\n"
              "id: \"todo:9b1d2c3a-0000-4000-8000-000000000001\"\n"
              "type: task\n"
              "created: \"2025-03-01T08:00:00.000Z\"\n"
              "updated: \"2025-03-02T09:30:00.000Z\"\n"
              "completed: true\n"
              "due: 2025-03-09\n"
              "source: quarn\n"
              "tags:\n"
              "  - \"quarn\"\n"
              "  - \"task\"\n"
              "---\n"
              "\n"
              "# Call Ann\n"
              "\n"
              "- [x] Call Ann 📅 2025-03-09 🆔 todo9b1d2c3a\n");
    // The host entries index keeps one record per written note, keyed by the record's id.
    Json entry = HostNotes::entry(kHostEntries, kTodoId);
    EXPECT_EQ(entry["fileName"], "Call Ann.md");
    EXPECT_EQ(entry["title"], "Call Ann");
    EXPECT_EQ(entry["root"], fallback_root().string());
    // The stored hash is of the exact bytes on disk, which is what
    // UnchangedNotesAreNotWrittenAgain relies on to skip an identical rewrite.
    EXPECT_EQ(entry["hash"], content_hash(read_bytes(tasks() / "Call Ann.md")));
    // Six fields in all, so adding or dropping a field in the entry fails here even though only
    // four are checked by value.
    EXPECT_EQ(entry.size(), 6u);
}

// A blank, null or non-string due date leaves out both the front matter line and the task's date
// part. "2025-03-09 18:00" is cut to its date, while "2025-3-9" and free text are kept as given.
TEST_F(HostNotes, TodoDueDates) {
    struct Case {
        Json due;
        std::string front_matter_line;  // empty: no "due: " line
        std::string task_part;
    };
    const Case cases[] = {
        {"  ", "", ""},
        {nullptr, "", ""},
        {7, "", ""},
        {"2025-3-9", "due: 2025-3-9\n", " 📅 2025-3-9"},
        {"2025-03-09 18:00", "due: 2025-03-09\n", " 📅 2025-03-09"},
        {"今天下午三点以后", "due: 今天下午三点以后\n", " 📅 今天下午三点以后"},
        // Texts that would break the front matter are quoted.
        {"a\nb: c", "due: \"a\\nb: c\"\n", " 📅 a\nb: c"},
        {"x: y", "due: \"x: y\"\n", " 📅 x: y"},
        {"[soon]", "due: \"[soon]\"\n", " 📅 [soon]"},
        {"later #2", "due: \"later #2\"\n", " 📅 later #2"},
    };
    // Every case writes the same id and title, so "Due.md" is overwritten each round and holds
    // only the current case.
    for (const Case& c : cases) {
        write_todo_note(paths(), todo("Due", {{"dueDate", c.due}}));
        std::string note = read_bytes(tasks() / "Due.md");
        // The body never contains "due:" (it uses the calendar marker), so finding it anywhere
        // means the front matter line was written.
        EXPECT_EQ(note.find("due:") != std::string::npos, !c.front_matter_line.empty()) << c.due;
        if (!c.front_matter_line.empty()) {
            // The leading newline makes the match start at the beginning of a line.
            EXPECT_NE(note.find("\n" + c.front_matter_line), std::string::npos) << note;
        }
        // In the task line the due text stays unquoted, even the raw newline of "a\nb: c", while
        // the front matter gets the quoted, escaped form.
        EXPECT_NE(note.find("- [ ] Due" + c.task_part + " 🆔 "), std::string::npos) << note;
    }
}

// A blank, null or numeric title, a record without an id, and a record that is not an object all
// write no file. An existing note is left byte for byte as it was.
TEST_F(HostNotes, TodosWithoutIdOrTitleWriteNothing) {
    write_todo_note(paths(), todo("Kept"));
    const std::string before = read_bytes(tasks() / "Kept.md");
    // The ideographic space U+3000 counts as blank here, like ordinary spaces.
    for (const Json& title : {Json("  \u3000 "), Json(nullptr), Json(5)}) write_todo_note(paths(), todo("x", {{"title", title}}));
    write_todo_note(paths(), Json{{"title", "No id"}});
    write_todo_note(paths(), Json::array());
    EXPECT_EQ(entries_of(tasks()), std::vector<std::string>{"Kept.md"});
    EXPECT_EQ(read_bytes(tasks() / "Kept.md"), before);
}

// The title comes from the first non-empty line with its heading marks removed, giving "Meeting".
// The body keeps the text's "\r\n" as it is. The non-string tag 3 is dropped and "quarn" is not
// added twice, and the image without a "file" is skipped. The trimmed transcript follows a "---"
// rule.
TEST_F(HostNotes, InspirationGoldenWithMediaCopies) {
    write_bytes(media() / "a.png", "png-a");
    write_bytes(media() / "b.png", "png-b");
    write_bytes(media() / "memo.m4a", "audio");
    Json record = {{"id", kInspirationId},
                   {"text", "\n## Meeting\r\nwith Bo\n"},
                   {"createdAt", "2025-03-01T08:00:00.000Z"},
                   {"updatedAt", "2025-03-01T08:05:00.000Z"},
                   {"tags", {"work", 3, "quarn"}},
                   {"images", {{{"file", "a.png"}}, {{"name", "no file"}}, {{"file", "b.png"}}}},
                   {"audio", {{"file", "memo.m4a"}}},
                   {"transcript", "  spoken words \n"}};
    write_inspiration_note(paths(), record);
    EXPECT_EQ(read_bytes(journal() / "Meeting.md"),
              "---\n"
              "id: \"inspiration:5e7f0a1b-0000-4000-8000-000000000002\"\n"
              "type: journal\n"
              "created: \"2025-03-01T08:00:00.000Z\"\n"
              "updated: \"2025-03-01T08:05:00.000Z\"\n"
              "source: quarn\n"
              "tags:\n"
              "  - \"work\"\n"
              "  - \"quarn\"\n"
              "---\n"
              "\n"
              "# Meeting\n"
              "\n"
              "## Meeting\r\nwith Bo\n"
              "\n"
              "![[attachments/5e7f0a1b-0000-4000-8000-000000000002/a.png]]\n"
              "![[attachments/5e7f0a1b-0000-4000-8000-000000000002/b.png]]\n"
              "\n"
              "- [[attachments/5e7f0a1b-0000-4000-8000-000000000002/memo.m4a|🔊 录音]]\n"
              "\n"
              "---\n"
              "\n"
              "spoken words\n");
    // Copies go under the notes root's attachments folder, in a subfolder named like the media
    // folder, so embed links stay relative to the root.
    fs::path copies = fallback_root() / "attachments" / "5e7f0a1b-0000-4000-8000-000000000002";
    EXPECT_EQ(entries_of(copies), (std::vector<std::string>{"a.png", "b.png", "memo.m4a"}));
    // Copies are never refreshed, and a dropped image's copy stays until the inspiration goes.
    write_bytes(media() / "a.png", "png-a, edited");
    // This leaves only a.png in the record while b.png's copy from the first write is still on
    // disk.
    record["images"] = Json::array({{{"file", "a.png"}}});
    record["updatedAt"] = "2025-03-01T09:00:00.000Z";
    write_inspiration_note(paths(), record);
    // The copy still holds the first bytes because an existing copy is not overwritten.
    EXPECT_EQ(read_bytes(copies / "a.png"), "png-a");
    EXPECT_EQ(entries_of(copies), (std::vector<std::string>{"a.png", "b.png", "memo.m4a"}));
}

// Empty text falls back to a fixed title. A createdAt whose date can be read adds it as YYYYMMDD,
// so "2025-03-01T08:00:00Z" gives "20250301", and "2025-03" adds nothing. A first line made only
// of heading marks gives no note, even though a later line has text. "quarn" is appended when
// missing and kept in its place when present.
TEST_F(HostNotes, InspirationTitlesAndTags) {
    struct Case {
        Json changes;
        std::string file;  // empty: no note
        std::string tags;
    };
    const Case cases[] = {
        {{{"text", "just words"}}, "just words.md", "  - \"quarn\"\n"},
        {{{"text", ""}, {"createdAt", "2025-03-01T08:00:00Z"}}, "语音记录 20250301.md", "  - \"quarn\"\n"},
        {{{"text", "  "}}, "语音记录.md", "  - \"quarn\"\n"},
        {{{"text", nullptr}, {"createdAt", "2025-03"}}, "语音记录.md", "  - \"quarn\"\n"},
        {{{"text", "###   \nmore"}}, "", ""},
        {{{"text", "x"}, {"tags", {"work"}}}, "x.md", "  - \"quarn\"\n  - \"work\"\n"},
        {{{"text", "x"}, {"tags", {"work", "quarn"}}}, "x.md", "  - \"work\"\n  - \"quarn\"\n"},
    };
    // The counter gives each case its own id, so no case sees another's index entry.
    int n = 0;
    for (const Case& c : cases) {
        std::string id = fmt::format("inspiration:{}", ++n);
        Json record = {{"id", id}};
        record.update(c.changes);
        write_inspiration_note(paths(), record);
        Json entry = HostNotes::entry(kHostEntries, id);
        if (c.file.empty()) {
            EXPECT_TRUE(entry.is_null()) << entry;
            continue;
        }
        ASSERT_TRUE(entry.is_object()) << c.changes;
        EXPECT_EQ(entry["fileName"], c.file);
        std::string note = read_bytes(journal() / c.file);
        EXPECT_NE(note.find("tags:\n" + c.tags + "---\n"), std::string::npos) << note;
        // Removing the note after each case matters because the fallback-title cases share one
        // file name, and so do the two "x.md" cases.
        remove_entry(paths(), id, kJournalSection, std::nullopt);
    }
}

// An identical record leaves both the index entry and the file's modification time untouched.
TEST_F(HostNotes, UnchangedNotesAreNotWrittenAgain) {
    write_todo_note(paths(), todo("Same"));
    Json first = entry(kHostEntries, kTodoId);
    auto written = fs::last_write_time(tasks() / "Same.md");
    write_todo_note(paths(), todo("Same"));
    EXPECT_EQ(entry(kHostEntries, kTodoId), first);
    EXPECT_EQ(fs::last_write_time(tasks() / "Same.md"), written);

    // A deleted file comes back at the next write; a new updatedAt alone is a change.
    fs::remove(tasks() / "Same.md");
    // The record is unchanged, yet the missing file is written again, so the skip also depends on
    // the file being present.
    write_todo_note(paths(), todo("Same"));
    EXPECT_TRUE(fs::exists(tasks() / "Same.md"));
    // Only updatedAt differs from the stored record, and that alone changes the bytes and so the
    // hash.
    write_todo_note(paths(), todo("Same", {{"updatedAt", "2025-04-01T00:00:00.000Z"}}));
    EXPECT_NE(read_bytes(tasks() / "Same.md").find("2025-04-01"), std::string::npos);
    EXPECT_NE(entry(kHostEntries, kTodoId)["hash"], first["hash"]);
}

// A new title renames the note: the old file is deleted, so only one file holds the id.
TEST_F(HostNotes, ARenamedNoteLeavesNoOldFile) {
    write_todo_note(paths(), todo("Old title"));
    write_todo_note(paths(), todo("New title"));
    EXPECT_EQ(entries_of(tasks()), std::vector<std::string>{"New title.md"});
    EXPECT_EQ(entry(kHostEntries, kTodoId)["fileName"], "New title.md");
}

// Once the vault is enabled, the next write goes to the vault folder and the entry's root follows
// it. The copy under the data folder's notes root is not deleted.
TEST_F(HostNotes, EnablingTheVaultWritesNotesAnewThereAndLeavesTheOldOnes) {
    write_todo_note(paths(), todo("Moving"));
    enable_vault();
    write_todo_note(paths(), todo("Moving"));
    EXPECT_TRUE(fs::exists(vault_dir() / "Tasks" / "Moving.md"));
    EXPECT_TRUE(fs::exists(tasks() / "Moving.md"));
    EXPECT_EQ(entry(kHostEntries, kTodoId)["root"], vault_dir().string());
    // Enabled without a usable folder: the data folder's notes root again.
    write_vault_config({{"enabled", true}, {"path", "   "}});
    // The blank path sends this write back to the data folder's Tasks, where it updates the old
    // Moving.md.
    write_todo_note(paths(), todo("Moving", {{"completed", true}}));
    EXPECT_NE(read_bytes(tasks() / "Moving.md").find("- [x]"), std::string::npos);
}

// A removal deletes only what an index entry for that id records. The last argument names the
// attachments subfolder to drop with an inspiration.
TEST_F(HostNotes, RemovingNotes) {
    write_bytes(media() / "a.png", "png");
    write_inspiration_note(paths(), {{"id", kInspirationId}, {"text", "Idea"}, {"images", {{{"file", "a.png"}}}}});
    write_todo_note(paths(), todo("Task"));
    write_bytes(fallback_root() / "attachments" / "other" / "keep.png", "png");
    ASSERT_TRUE(fs::exists(journal() / "Idea.md"));

    remove_entry(paths(), "todo:unknown", kTaskSection, std::nullopt);
    // With no entry for the id, the named "other" folder is not touched either.
    remove_entry(paths(), "inspiration:unknown", kJournalSection, "other");
    EXPECT_TRUE(fs::exists(fallback_root() / "attachments" / "other" / "keep.png"));

    remove_entry(paths(), kTodoId, kTaskSection, std::nullopt);
    EXPECT_FALSE(fs::exists(tasks() / "Task.md"));
    EXPECT_TRUE(entry(kHostEntries, kTodoId).is_null());
    EXPECT_TRUE(fs::exists(fallback_root() / "attachments" / "5e7f0a1b-0000-4000-8000-000000000002"));

    // The inspiration goes with its note and its attachments folder, while the sibling "other"
    // folder stays and the index ends empty.
    remove_entry(paths(), kInspirationId, kJournalSection, "5e7f0a1b-0000-4000-8000-000000000002");
    EXPECT_FALSE(fs::exists(journal() / "Idea.md"));
    EXPECT_FALSE(fs::exists(fallback_root() / "attachments" / "5e7f0a1b-0000-4000-8000-000000000002"));
    EXPECT_TRUE(fs::exists(fallback_root() / "attachments" / "other" / "keep.png"));
    EXPECT_EQ(entries(kHostEntries), std::vector<Json>{});
}

TEST_F(HostNotes, NoIdOrStoredNameReachesOutsideOneNote) {
    write_bytes(fallback_root() / "Journal" / "keep.md", "mine");
    write_bytes(fallback_root() / "attachments" / "keep.png", "mine");
    write_bytes(data_dir() / "outside.txt", "mine");
    // Ids whose shortened form would name the attachments folder or its parent get no note.
    for (std::string id : std::vector<std::string>{"inspiration:..", "inspiration:.", "inspiration:", "inspiration:a/../..", "..",
                           std::string("inspiration:\0", 13)}) {
        write_inspiration_note(paths(), {{"id", id}, {"text", "Escape"}});
        EXPECT_TRUE(entry(kHostEntries, id).is_null()) << id;
        // The offset 12 is the length of "inspiration:", so "inspiration:a/../.." passes
        // "a/../..". std::min keeps substr in range for ids shorter than that, so ".." passes "".
        remove_entry(paths(), id, kJournalSection, std::string_view(id).substr(std::min<std::size_t>(12, id.size())));
    }
    // Media names that leave the inspiration's folder are neither embedded nor copied.
    write_inspiration_note(paths(), {{"id", "inspiration:x"}, {"text", "Media"},
                                     {"images", {{{"file", "../../outside.txt"}}, {{"file", ".."}}}},
                                     {"audio", {{"file", "/etc/passwd"}}}});
    std::string note = read_bytes(fallback_root() / "Journal" / "Media.md");
    // Without "[[" the note has neither an image embed nor an audio link.
    EXPECT_EQ(note.find("[["), std::string::npos) << note;
    // Entries edited to point elsewhere delete nothing outside the note's folder.
    auto file = index_of(kHostEntries);
    // The index is edited on disk so that the entry points outside the Journal folder.
    auto records = *local_store::read_records(file);
    for (Json& record : records)
        if (record["id"] == "inspiration:x") record["fileName"] = "../../outside.txt";
    ASSERT_TRUE(local_store::write_records(file, records));
    // The media folder argument ".." would name the attachments folder's parent if used as given.
    remove_entry(paths(), "inspiration:x", kJournalSection, "..");
    EXPECT_EQ(read_bytes(data_dir() / "outside.txt"), "mine");
    EXPECT_EQ(read_bytes(fallback_root() / "Journal" / "keep.md"), "mine");
    EXPECT_EQ(read_bytes(fallback_root() / "attachments" / "keep.png"), "mine");
    // The entry is dropped even though no file was deleted.
    EXPECT_TRUE(entry(kHostEntries, "inspiration:x").is_null());
}

// The entry records the data folder's notes root, so after the vault is enabled its Tasks file of
// the same name is not the note and is kept.
TEST_F(HostNotes, RemovalLeavesNotesUnderAnotherRootAlone) {
    write_todo_note(paths(), todo("Elsewhere"));
    enable_vault();
    // The user's own file of that name in the vault is not the note.
    write_bytes(vault_dir() / "Tasks" / "Elsewhere.md", "the user's");
    remove_entry(paths(), kTodoId, kTaskSection, std::nullopt);
    EXPECT_EQ(read_bytes(vault_dir() / "Tasks" / "Elsewhere.md"), "the user's");
    EXPECT_TRUE(entry(kHostEntries, kTodoId).is_null());
}

}  // namespace
}  // namespace quarn::vault::testing
