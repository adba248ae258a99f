#include "storage/todos.h"

#include <nlohmann/json.hpp>

#include "storage/storage_test_support.h"

namespace quarn::storage::testing {
namespace {

// Each call is logged so a test can compare whole call lists: notes are kept as the records passed
// in, and removals as "id|section|folder" strings, with "none" when no folder is given.
class RecordingVaultNotes final : public VaultNotes {
public:
    void write_todo_note(const platform::Paths&, const Json& record) override { written.push_back(record); }
    void write_inspiration_note(const platform::Paths&, const Json&) override {}
    void remove_entry(const platform::Paths&, std::string_view id, std::string_view section,
                      std::optional<std::string_view> folder) override {
        removed.push_back(fmt::format("{}|{}|{}", id, section, folder ? *folder : "none"));
    }
    std::vector<Json> written;
    std::vector<std::string> removed;
};

class TodoTest : public StorageTest {
protected:
    RecordingVaultNotes m_vault;
};

TEST_F(TodoTest, SaveGivesIdentityAndTimeStampsAndKeepsThemOnResave) {
    // The title keeps its leading spaces after saving, so trimming only decides whether a title is
    // blank.
    auto saved = todo_save(paths(), m_vault, {{"title", "  Call Ann"}, {"dueDate", "2025-03-01T10:00:00Z"}});
    ASSERT_TRUE(saved) << saved.error();
    std::string id = (*saved)["id"];
    EXPECT_TRUE(id.starts_with("todo:"));
    EXPECT_EQ(id.size(), 5u + 36u);
    EXPECT_EQ(id[5 + 14], '4');
    EXPECT_EQ((*saved)["title"], "  Call Ann");
    EXPECT_EQ((*saved)["createdAt"], (*saved)["updatedAt"]);
    EXPECT_EQ((*saved)["completed"], false);
    // The vault gets exactly one note: the record as saved, with its new id and timestamps.
    EXPECT_EQ(m_vault.written, std::vector<Json>{*saved});

    Json again = *saved;
    // A stale updatedAt from the caller is replaced on resave, while id and createdAt are carried
    // over.
    again["updatedAt"] = "2000-01-01T00:00:00.000Z";
    auto resaved = todo_save(paths(), m_vault, again);
    ASSERT_TRUE(resaved);
    EXPECT_EQ((*resaved)["id"], id);
    EXPECT_EQ((*resaved)["createdAt"], (*saved)["createdAt"]);
    EXPECT_NE((*resaved)["updatedAt"], "2000-01-01T00:00:00.000Z");
    // A resave with the same id replaces the record, so the listing still holds one.
    EXPECT_EQ(todo_list(paths())->size(), 1u);
}

TEST_F(TodoTest, SaveKeepsGivenFieldsWhateverTheirValue) {
    struct Case {
        Json todo;
        const char* field;
        Json expected;
    };
    // Given fields survive whatever their type: "yes" for completed is not coerced, a null
    // createdAt is not filled in, and a caller's id is kept.
    const Case cases[] = {
        {{{"title", "t"}, {"completed", true}}, "completed", true},
        {{{"title", "t"}, {"completed", "yes"}}, "completed", "yes"},
        {{{"title", "t"}, {"createdAt", nullptr}}, "createdAt", nullptr},
        {{{"title", "t"}, {"id", "mine"}}, "id", "mine"},
        {{{"title", "t"}, {"extra", {1, 2}}}, "extra", {1, 2}},
    };
    for (const Case& c : cases) {
        auto saved = todo_save(paths(), m_vault, c.todo);
        ASSERT_TRUE(saved) << c.todo.dump();
        EXPECT_EQ((*saved)[c.field], c.expected) << c.todo.dump();
    }
    for (Json id : {Json("   "), Json("\u3000\u2003"), Json(7), Json(nullptr)}) {
        auto saved = todo_save(paths(), m_vault, {{"title", "t"}, {"id", id}});
        EXPECT_TRUE((*saved)["id"].get<std::string>().starts_with("todo:")) << id.dump();
    }
}

TEST_F(TodoTest, SaveRefusesBadTodosWithoutWriting) {
    struct Case {
        Json todo;
        const char* error;
    };
    // Blank titles include Unicode white space such as no-break, em and ideographic spaces and the
    // line separator, and a non-string title counts as missing.
    const Case cases[] = {{Json::array(), "Todo must be an object"},
                          {"text", "Todo must be an object"},
                          {Json::object(), "Todo title is required"},
                          {{{"title", " \t\n"}}, "Todo title is required"},
                          {{{"title", "\u3000\u3000"}}, "Todo title is required"},
                          {{{"title", "\u00A0\u2003\u2028"}}, "Todo title is required"},
                          {{{"title", 3}}, "Todo title is required"}};
    for (const Case& c : cases) {
        auto saved = todo_save(paths(), m_vault, c.todo);
        ASSERT_FALSE(saved) << c.todo.dump();
        EXPECT_EQ(saved.error(), c.error);
    }
    // A refused save must not even create the collection file.
    EXPECT_FALSE(fs::exists(index_of("local-todos")));
    EXPECT_TRUE(m_vault.written.empty());
}

TEST_F(TodoTest, StoreFailureLeavesTheVaultAlone) {
    // An unreadable collection is moved aside on every failed read, so each call gets a fresh one.
    auto corrupt = [&] { write_bytes(index_of("local-todos"), "{"); };
    corrupt();
    EXPECT_FALSE(todo_save(paths(), m_vault, {{"title", "t"}}));
    corrupt();
    // Even deleting an unknown id fails when the collection cannot be read.
    EXPECT_FALSE(todo_delete(paths(), m_vault, "x"));
    corrupt();
    EXPECT_FALSE(todo_list(paths()));
    // No note is written or removed when the store call fails first.
    EXPECT_TRUE(m_vault.written.empty());
    EXPECT_TRUE(m_vault.removed.empty());
}

TEST_F(TodoTest, DeleteRemovesTheRecordAndItsVaultNote) {
    auto a = *todo_save(paths(), m_vault, {{"title", "a"}, {"createdAt", "2025-01-01T00:00:00.000Z"}});
    auto b = *todo_save(paths(), m_vault, {{"title", "b"}, {"createdAt", "2025-02-01T00:00:00.000Z"}});
    // b's createdAt (February) is later than a's (January), so b is listed first.
    EXPECT_EQ(*todo_list(paths()), Json::array({b, a}));
    ASSERT_TRUE(todo_delete(paths(), m_vault, a["id"].get<std::string>()));
    // Deleting an id that is not stored still succeeds and still asks the vault to remove a note.
    ASSERT_TRUE(todo_delete(paths(), m_vault, "not-there"));
    EXPECT_EQ(*todo_list(paths()), Json::array({b}));
    // Both removals use the "Tasks" section with no folder.
    EXPECT_EQ(m_vault.removed, (std::vector<std::string>{a["id"].get<std::string>() + "|Tasks|none",
                                                         "not-there|Tasks|none"}));
}

TEST(TodoCalendar, AlwaysRefused) {
    EXPECT_EQ(todo_add_to_calendar().error(), "System calendar integration is only available on macOS");
}

}  // namespace
}  // namespace quarn::storage::testing
