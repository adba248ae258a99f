#include "storage/todos.h"

#include <nlohmann/json.hpp>

#include "core/random.h"
#include "core/text.h"
#include "store/store.h"

namespace quarn::storage {
namespace {

class NoVaultNotes final : public VaultNotes {
public:
    void write_todo_note(const platform::Paths&, const Json&) override {}
    void write_inspiration_note(const platform::Paths&, const Json&) override {}
    void remove_entry(const platform::Paths&, std::string_view, std::string_view,
                      std::optional<std::string_view>) override {}
};

// Not a string, or nothing but white space once trimmed.
bool is_blank(const Json& value) { return !value.is_string() || core::is_blank_text(value.get_ref<const std::string&>()); }

}  // namespace

VaultNotes& no_vault_notes() {
    // One function-local instance serves every caller; it holds no state, so sharing it is
    // harmless.
    static NoVaultNotes none;
    return none;
}

Result<Json> todo_list(const platform::Paths& paths) {
    std::vector<Json> records = TRY(local_store::list_records(paths, kTodoCollection));
    return Json(std::move(records));
}

Result<Json> todo_save(const platform::Paths& paths, VaultNotes& vault, Json todo) {
    if (!todo.is_object()) return fail("Todo must be an object");
    if (!todo.contains("title") || is_blank(todo["title"])) return fail("Todo title is required");
    if (!todo.contains("id") || is_blank(todo["id"])) todo["id"] = "todo:" + core::new_uuid_v4();
    const std::string now = local_store::now_timestamp();
    // createdAt survives a resave while updatedAt takes this save's time, so the two are equal
    // only on a first save.
    if (!todo.contains("createdAt")) todo["createdAt"] = now;
    todo["updatedAt"] = now;
    if (!todo.contains("completed")) todo["completed"] = false;
    Json stored = TRY(local_store::upsert_record(paths, kTodoCollection, std::move(todo)));
    vault.write_todo_note(paths, stored);
    return stored;
}

Result<void> todo_delete(const platform::Paths& paths, VaultNotes& vault, std::string_view id) {
    TRY(local_store::delete_record(paths, kTodoCollection, id));
    vault.remove_entry(paths, id, kTodoVaultSection, std::nullopt);
    return {};
}

Result<void> todo_add_to_calendar() { return fail("System calendar integration is only available on macOS"); }

}  // namespace quarn::storage
