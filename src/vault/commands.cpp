// The vault's commands, bound by name, and the note writer it hands to storage's to-dos.
#include "core/json.h"
#include "shell/shell.h"
#include "storage/todos.h"
#include "vault/vault.h"

namespace quarn::vault {
namespace {

using shell::Invocation;

// Binds the vault's commands and supplies storage with a note writer. VaultNoteWriter only
// forwards storage's VaultNotes calls to the vault's free functions. register_commands provides
// the writer as state and registers decoders that let the dispatcher check VaultConfig and
// VaultNote arguments by name. It then binds the config and note commands, each of which reads its
// arguments from the Invocation and acts on the app's paths.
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

// The dispatcher checks a record argument with this before the handler reads it the same way.
template <typename Record>
void provide_decoder(shell::Registry& registry, std::string_view name) {
    // The decoded value is discarded; only success or the decode error matters.
    registry.provide_record_decoder(name, [](const Json& value) -> Result<void> {
        TRY(json::decode_value<Record>(value));
        return {};
    });
}

void bind_config_commands(shell::Registry& registry) {
    registry.bind("vault_config_get", [](Invocation& call) -> Result<Json> {
        VaultConfig config = TRY(storage::load_vault_config(call.app().paths()));
        return config_to_json(config);
    });
    registry.bind("vault_config_save", [](Invocation& call) -> Result<Json> {
        VaultConfig config = TRY(json::decode_value<VaultConfig>(call.json("config")));
        // The answer echoes the config as decoded from the argument, not as reloaded from storage.
        TRY(save_config(call.app().paths(), *storage::app_live_sessions(call.app()), config));
        return config_to_json(config);
    });
    registry.bind("vault_default_path", [](Invocation& call) -> Result<Json> {
        std::string path = TRY(default_path(call.app().paths()));
        return path;
    });
}

void bind_note_commands(shell::Registry& registry) {
    registry.bind("vault_read_note", [](Invocation& call) -> Result<Json> {
        auto text = TRY(read_note(call.app().paths(), call.text("fileId")));
        // A note that read_note reports as absent answers null rather than an error.
        return text ? Json(*text) : Json(nullptr);
    });
    registry.bind("vault_write_note", [](Invocation& call) -> Result<Json> {
        VaultNote note = TRY(json::decode_value<VaultNote>(call.json("note")));
        TRY(write_note(call.app().paths(), note));
        return nullptr;
    });
    registry.bind("vault_remove_note", [](Invocation& call) -> Result<Json> {
        TRY(remove_note(call.app().paths(), call.text("fileId")));
        return nullptr;
    });
    // Runs on a runtime worker, emitting one progress event per note as it goes.
    registry.bind("vault_write_notes", [](Invocation& call) -> Result<host::Json> {
        auto notes = TRY(json::decode_value<std::vector<VaultNote>>(call.json("notes")));
        const host::AppHandle& app = call.app();
        // Captures the app by reference, which holds only while write_notes runs inside this call;
        // it emits one event per note with done, total and title.
        auto progress = [&app](std::size_t done, std::size_t total, const std::string& title) {
            app.emit(kSyncProgressEvent, host::Json{{"done", done}, {"total", total}, {"title", title}});
        };
        VaultSyncResult result = TRY(write_notes(app.paths(), notes, progress));
        return sync_result_to_json(result);
    });
}

}  // namespace

void register_commands(shell::Registry& registry) {
    // Each state request gets a new writer, which keeps no state of its own.
    registry.provide_state<storage::VaultNotes>(
        [](const host::AppHandle&) -> std::shared_ptr<storage::VaultNotes> { return std::make_shared<VaultNoteWriter>(); });
    // The dispatcher looks the decoders up by the names given here.
    provide_decoder<VaultConfig>(registry, "VaultConfig");
    provide_decoder<VaultNote>(registry, "VaultNote");
    bind_config_commands(registry);
    bind_note_commands(registry);
}

}  // namespace quarn::vault
