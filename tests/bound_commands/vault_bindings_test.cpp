// The vault's note writer as start-up hands it to the to-do commands.

#include <gtest/gtest.h>

#include <fstream>

#include "bound_commands/bound_app.h"

namespace quarn::shell {
namespace {

namespace fs = std::filesystem;

class BoundVault : public testing::BoundApp {};

TEST_F(BoundVault, SavedAndDeletedTodosAreMirroredIntoTheVault) {
    ASSERT_TRUE(launch());
    auto saved = call("todo_save", {{"todo", {{"title", "Water the plants"}}}});
    ASSERT_TRUE(saved.ok) << saved.json;
    auto note = data_dir() / "vault" / "Tasks" / "Water the plants.md";
    ASSERT_TRUE(fs::exists(note));
    std::ifstream in(note);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("- [ ] Water the plants 🆔 todo"), std::string::npos) << text;

    auto id = Json::parse(saved.json)["id"];
    EXPECT_EQ(call("todo_delete", {{"id", id}}).json, "null");
    EXPECT_FALSE(fs::exists(note));
}

}  // namespace
}  // namespace quarn::shell
