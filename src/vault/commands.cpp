// The vault's commands, bound by name, and the note writer it hands to storage's to-dos.
#include "shell/shell.h"
#include "storage/todos.h"
#include "vault/vault.h"

namespace quarn::vault {
namespace {

class VaultNoteWriter final : public storage::VaultNotes {
public:
    void write_todo_note(const platform::Paths& paths, const Json& record) override {
        vault::write_todo_note(paths, record);
    }
    void write_inspiration_note(const platform::Paths& paths, const Json& record) override {
        vault::write_inspiration_note(paths, record);
    }
    void remove_entry(const platform::Paths& paths, std::string_view id, std::string_view section,
                      std::optional<std::string_view> attachment_folder) override {
        vault::remove_entry(paths, id, section, attachment_folder);
    }
};

}  // namespace

void register_commands(shell::Registry& registry) {
    registry.provide_state<storage::VaultNotes>(
        [](const host::AppHandle&) -> std::shared_ptr<storage::VaultNotes> { return std::make_shared<VaultNoteWriter>(); });
}

}  // namespace quarn::vault
