// The vault's note writer as start-up hands it to the to-do commands.

#include <gtest/gtest.h>

#include <fstream>

#include "bound_commands/bound_app.h"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

// No extra setup: the base fixture already registers the vault commands.
class BoundVault : public testing::BoundApp {};

TEST_F(BoundVault, SavedAndDeletedTodosAreMirroredIntoTheVault) {
    ASSERT_TRUE(launch());
    // A to-do with only a title is enough to save.
    auto saved = call("todo_save", {{"todo", {{"title", "Water the plants"}}}});
    ASSERT_TRUE(saved.ok) << saved.json;
    // With no vault configured, the note lands in the data folder's own vault folder, named after
    // the title.
    auto note = data_dir() / "vault" / "Tasks" / "Water the plants.md";
    ASSERT_TRUE(fs::exists(note));
    std::ifstream in(note);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // The note holds an unchecked task line with the title, followed by an id marker.
    EXPECT_NE(text.find("- [ ] Water the plants 🆔 todo"), std::string::npos) << text;

    auto id = Json::parse(saved.json)["id"];
    // Deleting by the id from the save reply removes the note file too.
    EXPECT_EQ(call("todo_delete", {{"id", id}}).json, "null");
    EXPECT_FALSE(fs::exists(note));
}

TEST_F(BoundVault, AConfigurationThatMovesMediaWaitsForTheLiveSession) {
    auto session = std::make_shared<testing::ActiveSession>();
    registry->provide_live_session([session](const host::AppHandle&) { return session; });
    // An audio edit in the data folder, which saving an enabled vault would move.
    fs::create_directories(data_dir() / "audio-edits");
    std::ofstream(data_dir() / "audio-edits" / "e1.wav") << "edit";
    ASSERT_TRUE(launch());
    Json config = {{"enabled", true}, {"path", (root / "vault").string()}};
    EXPECT_EQ(call("vault_config_save", {{"config", config}}).json,
              testing::error_json("现场录音进行中，请先结束录音再更改存储位置"));
    // The refused save leaves the configuration as it was: disabled, with no path.
    EXPECT_EQ(call("vault_config_get", Json::object()).json, R"({"enabled":false,"path":null})");
    EXPECT_TRUE(fs::exists(data_dir() / "audio-edits" / "e1.wav"));
    session->active = false;
    // After the session ends, the save echoes the configuration back and the edit moves into the
    // vault's Transcriptions folder.
    EXPECT_EQ(call("vault_config_save", {{"config", config}}).json, config.dump());
    EXPECT_TRUE(fs::exists(root / "vault" / "Transcriptions" / "e1.wav"));
}

}  // namespace
}  // namespace quarn::shell
