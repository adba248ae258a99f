/*
 * Binds the diagnostics commands into a Registry, and register_commands adds them after the window
 * commands. Each handler reads its arguments from the Invocation by key and passes the app's paths
 * on. Because bind panics on a name bound twice, this runs once per Registry.
 */
#include <nlohmann/json.hpp>

#include "shell/diagnostics.h"
#include "shell/startup.h"
#include "shell/windows.h"

namespace quarn::shell {
namespace {

void bind_diagnostics_commands(Registry& registry) {
    // Each TRY returns the failure early, so a missing opener rejects the call before anything
    // opens; success answers JSON null.
    registry.bind("open_logs_folder", [](Invocation& call) -> Result<Json> {
        auto opener = TRY(managed_opener(call.app()));
        TRY(open_logs_folder(call.app().paths(), *opener));
        return nullptr;
    });
    registry.bind("diagnostics_read_logs", [](Invocation& call) {
        return diagnostics_read_logs(call.app().paths(), call.optional_count("maxBytes"));
    });
    registry.bind("diagnostics_prepare_report", [](Invocation& call) {
        return diagnostics_prepare_report(call.app().paths(), call.text("markdown"), call.text_list("attachments"),
                                          call.boolean("includeLogs"));
    });
}

}  // namespace

void register_commands(Registry& registry) {
    register_window_commands(registry);
    bind_diagnostics_commands(registry);
}

}  // namespace quarn::shell
