// The Markdown vault through `quarn invoke`: each call its own process on one data folder.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::invoke_error;
using testing::read_file;
using testing::QuarnProcess;
namespace fs = std::filesystem;

TEST(QuarnInvokeVault, TodosAreMirroredAsTaskNotes) {
    QuarnProcess quarn;
    // The due value is a date and time, but the note's front matter below keeps only its date.
    auto saved = invoke(quarn, "todo_save", {{"todo", {{"title", "Pay rent"}, {"dueDate", "2030-01-02T09:00"}}}});
    fs::path note = quarn.app_data() / "vault" / "Tasks" / "Pay rent.md";
    std::string text = read_file(note);
    EXPECT_TRUE(text.starts_with("---\nid: \"" + saved["id"].get<std::string>() + "\"\ntype: task\n")) << text;
    EXPECT_NE(text.find("\ncompleted: false\ndue: 2030-01-02\nsource: quarn\n"), std::string::npos) << text;

    saved["completed"] = true;
    invoke(quarn, "todo_save", {{"todo", saved}});
    EXPECT_NE(read_file(note).find("- [x] Pay rent 📅 2030-01-02"), std::string::npos);
    invoke(quarn, "todo_delete", {{"id", saved["id"]}});
    EXPECT_FALSE(fs::exists(note));
}

TEST(QuarnInvokeVault, ConfigurationSavedAndReadBackWithItsMedia) {
    QuarnProcess quarn;
    // The vault is off with no path by default; the default path lies under Documents in the home
    // folder, which is the data folder in these runs.
    EXPECT_EQ(invoke(quarn, "vault_config_get"), (json{{"enabled", false}, {"path", nullptr}}));
    EXPECT_EQ(invoke(quarn, "vault_default_path"), (quarn.data_home() / "Documents" / "Quarn知识库").string());

    // An edited audio file in audio-edits, which enabling the vault copies into its Transcriptions
    // folder.
    fs::create_directories(quarn.app_data() / "audio-edits");
    std::ofstream(quarn.app_data() / "audio-edits" / "e1.wav") << "edit";
    // Relative to the home folder (the test's HOME is its data folder), whatever the working folder.
    EXPECT_EQ(invoke(quarn, "vault_config_save", {{"config", {{"enabled", true}, {"path", "Notes"}}}}),
              (json{{"enabled", true}, {"path", "Notes"}}));
    fs::path vault = quarn.data_home() / "Notes";
    EXPECT_EQ(read_file(vault / "Transcriptions" / "e1.wav"), "edit");
    EXPECT_EQ(invoke(quarn, "vault_config_get"), (json{{"enabled", true}, {"path", "Notes"}}));

    // The array form of the record; the second element may be left out.
    EXPECT_EQ(invoke(quarn, "vault_config_save", {{"config", {false}}}), (json{{"enabled", false}, {"path", nullptr}}));
    // Disabling leaves the source file where it was.
    EXPECT_EQ(read_file(quarn.app_data() / "audio-edits" / "e1.wav"), "edit");
    // A path of only spaces counts as no path.
    EXPECT_EQ(invoke_error(quarn, "vault_config_save", {{"config", {{"enabled", true}, {"path", " "}}}}),
              "Vault folder is not configured");
    // A missing enabled member is an argument error naming the field.
    EXPECT_EQ(invoke_error(quarn, "vault_config_save", {{"config", {{"path", "x"}}}}),
              "invalid args `config` for command `vault_config_save`: missing field `enabled`");
}

TEST(QuarnInvokeVault, NotesWrittenReadAndRemoved) {
    QuarnProcess quarn;
    json plan = {{"fileId", "n1"}, {"title", "Plan"}, {"markdown", "# Plan\n"}};
    // Writing a note needs an enabled vault.
    EXPECT_EQ(invoke_error(quarn, "vault_write_note", {{"note", plan}}), "Local vault is disabled");
    fs::path vault = quarn.data_home() / "vault";
    invoke(quarn, "vault_config_save", {{"config", {{"enabled", true}, {"path", vault.string()}}}});

    // A file of the user's with the note's name stays as it is.
    std::ofstream(vault / "Plan.md") << "the user's plan";
    // When a file with the note's title already exists, the note is written under the title plus
    // "-" and its fileId, and reading by fileId finds that file; an unknown fileId reads as null.
    EXPECT_EQ(invoke(quarn, "vault_write_note", {{"note", plan}}), nullptr);
    EXPECT_EQ(read_file(vault / "Plan.md"), "the user's plan");
    EXPECT_EQ(read_file(vault / "Plan-n1.md"), "# Plan\n");
    EXPECT_EQ(invoke(quarn, "vault_read_note", {{"fileId", "n1"}}), "# Plan\n");
    EXPECT_EQ(invoke(quarn, "vault_read_note", {{"fileId", "n2"}}), nullptr);
    // Removing by fileId deletes only the file written for that id.
    EXPECT_EQ(invoke(quarn, "vault_remove_note", {{"fileId", "n1"}}), nullptr);
    EXPECT_FALSE(fs::exists(vault / "Plan-n1.md"));
    EXPECT_EQ(read_file(vault / "Plan.md"), "the user's plan");
    // The array form needs all three members: fileId, title and markdown.
    EXPECT_EQ(invoke_error(quarn, "vault_write_note", {{"note", {"n1", "Plan"}}}),
              "invalid args `note` for command `vault_write_note`: invalid length 2, expected struct VaultNote with 3 "
              "elements");
}

TEST(QuarnInvokeVault, ABatchReportsProgressPerNoteAndItsFailures) {
    QuarnProcess quarn;
    fs::path vault = quarn.data_home() / "vault";
    invoke(quarn, "vault_config_save", {{"config", {{"enabled", true}, {"path", vault.string()}}}});
    // A non-empty folder named B.md.tmp makes the write of note B fail while A and C still
    // succeed.
    fs::create_directories(vault / "B.md.tmp" / "in the way");
    json notes = json::array({{{"fileId", "a"}, {"title", "A"}, {"markdown", "a"}},
                              {"b", "B", "b"},
                              {{"fileId", "c"}, {"title", "C"}, {"markdown", "c"}}});
    auto done = quarn.run({"invoke", "--events", "vault_write_notes", json{{"notes", notes}}.dump()});
    ASSERT_EQ(done.exit_code, 0) << done.err;
    std::vector<json> lines;
    std::istringstream out(done.out);
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    // One progress line per note, the failed one included, then the answer.
    ASSERT_EQ(lines.size(), 4u) << done.out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["event"], "vault-sync-progress");
        // done counts 1 to 3 in input order, and each line carries the title of the note just
        // handled.
        EXPECT_EQ(lines[i]["payload"], (json{{"done", i + 1}, {"total", 3}, {"title", notes[i].is_array() ? "B" : notes[i]["title"]}}));
    }
    json result = lines[3];
    // The answer keeps its members in their listed order.
    EXPECT_TRUE(testing::last_line(done.out).starts_with(R"({"written":2,"failed":1,"errors":["B: )")) << done.out;
    EXPECT_EQ(result["written"], 2);
    EXPECT_EQ(result["failed"], 1);
    ASSERT_EQ(result["errors"].size(), 1u);
    EXPECT_TRUE(result["errors"][0].get<std::string>().starts_with("B: ")) << result;
    EXPECT_EQ(read_file(vault / "A.md"), "a");
    EXPECT_EQ(read_file(vault / "C.md"), "c");
}

}  // namespace
}  // namespace quarn::app
