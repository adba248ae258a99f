// The cloud commands, bound by name, and the hooks that queue local saves and deletes.

#include <nlohmann/json.hpp>

#include "inspiration/inspiration.h"
#include "core/runtime.h"
#include "inspiration_cloud/cloud.h"
#include "inspiration_cloud/sync.h"
#include "shell/shell.h"

namespace quarn::inspiration_cloud {

void register_commands(shell::Registry& registry) {
    inspiration::set_change_hooks({.saved = queue_upsert_op, .deleted = queue_delete_op});
    registry.bind("inspiration_cloud_bind", [](shell::Invocation& call) -> Result<shell::Json> {
        return bind_account(call.app().paths(), call.text("userId"), call.text("apiBase"));
    });
    registry.bind("inspiration_cloud_unbind", [](shell::Invocation& call) -> Result<shell::Json> {
        TRY(unbind_account(call.app().paths()));
        return nullptr;
    });
    // The run talks to the service with blocking requests: the blocking pool, one run at a time.
    registry.bind_deferred("inspiration_cloud_sync", [](shell::Invocation call, shell::Completion done) {
        const host::AppHandle app = call.app();
        app.runtime().spawn_blocking([app, token = call.text("token"), done = std::move(done)] {
            auto result = sync(app.paths(), token);
            if (!result) return done(fail(std::move(result.error())));
            done(shell::Json(std::move(*result)));
        });
    });
    registry.bind("inspiration_cloud_status",
                  [](shell::Invocation& call) -> Result<shell::Json> { return sync_status(call.app().paths()); });
}

}  // namespace quarn::inspiration_cloud
