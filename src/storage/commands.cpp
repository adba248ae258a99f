// The storage module's commands, bound by name, and its start-up step.

#include <nlohmann/json.hpp>

#include "platform/opener.h"
#include "shell/shell.h"
#include "storage/attachments.h"
#include "storage/storage.h"
#include "storage/todos.h"

namespace quarn::storage {
namespace {

using shell::Invocation;

// The vault's note writer when start-up manages one.
VaultNotes& vault_notes(const host::AppHandle& app) {
    auto notes = app.state<VaultNotes>();
    return notes ? *notes : no_vault_notes();
}

void bind_todo_commands(shell::Registry& registry) {
    registry.bind("todo_list", [](Invocation& call) { return todo_list(call.app().paths()); });
    registry.bind("todo_save", [](Invocation& call) {
        return todo_save(call.app().paths(), vault_notes(call.app()), call.json("todo"));
    });
    // Commands whose call gives no value answer JSON null on success.
    registry.bind("todo_delete", [](Invocation& call) -> Result<shell::Json> {
        TRY(todo_delete(call.app().paths(), vault_notes(call.app()), call.text("id")));
        return nullptr;
    });
    registry.bind("todo_add_to_calendar", [](Invocation&) -> Result<shell::Json> {
        TRY(todo_add_to_calendar());
        return nullptr;
    });
}

void bind_storage_settings_commands(shell::Registry& registry) {
    registry.bind("storage_usage",
                  [](Invocation& call) -> Result<shell::Json> { return storage_usage(call.app().paths()); });
    registry.bind("storage_clear", [](Invocation& call) -> Result<shell::Json> {
        // app_live_sessions makes a new wrapper per call, so whether a recording is active is
        // checked at the moment of clearing.
        TRY(storage_clear(call.app().paths(), *app_live_sessions(call.app()), call.text("category")));
        return nullptr;
    });
    registry.bind("storage_reveal", [](Invocation& call) -> Result<shell::Json> {
        // If no opener can be had, the command fails with that error before any folder is created.
        auto opener = TRY(shell::managed_opener(call.app()));
        TRY(storage_reveal(call.app().paths(), *opener, call.text("category")));
        return nullptr;
    });
}

}  // namespace

void register_commands(shell::Registry& registry) {
    bind_attachment_commands(registry);
    bind_todo_commands(registry);
    bind_storage_settings_commands(registry);
    // At start-up with the vault enabled, moves media from the default data layout into the vault
    // layout.
    registry.provide_setup_step(shell::SetupStep::relocate_media, [](const host::AppHandle& app) {
        return relocate_media_at_startup(app.paths(), *app_live_sessions(app));
    });
    // The inspirations' image staging folder does not survive a restart.
    registry.provide_setup_step(shell::SetupStep::clear_image_staging, [](const host::AppHandle& app) -> Result<void> {
        // A staging path that cannot be resolved means nothing to clear. Removal errors are
        // ignored, so this step never fails start-up.
        auto staging = inspiration_staging_path(app.paths());
        if (!staging) return {};
        std::error_code ignored;
        if (fs::exists(*staging, ignored)) fs::remove_all(*staging, ignored);
        return {};
    });
}

}  // namespace quarn::storage
