#pragma once
// The user's to-dos in the collection local-todos, mirrored into the Markdown vault, and the
// system-calendar action that this platform does not offer.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::storage {

using Json = nlohmann::json;

// What the Markdown vault does with stored to-dos and inspirations; it absorbs its own failures.
// The vault sits above storage: start-up manages its implementation under this name.
class VaultNotes {
public:
    static constexpr std::string_view kStateName = "VaultNotes";
    virtual ~VaultNotes() = default;
    virtual void write_todo_note(const platform::Paths& paths, const Json& record) = 0;
    virtual void write_inspiration_note(const platform::Paths& paths, const Json& record) = 0;
    virtual void remove_entry(const platform::Paths& paths, std::string_view id, std::string_view section,
                              std::optional<std::string_view> attachment_folder) = 0;
};
// Writes no note: for a build or a test without the vault.
VaultNotes& no_vault_notes();

inline constexpr std::string_view kTodoCollection = "local-todos";
inline constexpr std::string_view kTodoVaultSection = "Tasks";

Result<Json> todo_list(const platform::Paths& paths);
// Gives the to-do its id and time stamps, stores it and answers it as stored.
Result<Json> todo_save(const platform::Paths& paths, VaultNotes& vault, Json todo);
Result<void> todo_delete(const platform::Paths& paths, VaultNotes& vault, std::string_view id);
Result<void> todo_add_to_calendar();

}  // namespace quarn::storage
