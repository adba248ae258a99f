// The Markdown vault through `quarn invoke`: each call its own process on one data folder.

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace quarn::app
