// The diagnostics commands.

#include <nlohmann/json.hpp>

#include "diagnostics/diagnostics.h"
#include "platform/opener.h"
#include "shell/shell.h"

namespace quarn::diagnostics {

// Binds three diagnostics commands by name. Each one reads its arguments from the invocation and
// forwards them to the diagnostics functions.
void register_commands(shell::Registry& registry) {
    using shell::Invocation;
    registry.bind("open_logs_folder", [](Invocation& call) -> Result<Json> {
        auto opener = TRY(shell::managed_opener(call.app()));
        TRY(open_logs_folder(call.app().paths(), *opener));
        // Success answers JSON null.
        return nullptr;
    });
    registry.bind("diagnostics_read_logs", [](Invocation& call) {
        // An absent maxBytes gives nullopt, which selects the default tail budget.
        return diagnostics_read_logs(call.app().paths(), call.optional_count("maxBytes"));
    });
    registry.bind("diagnostics_prepare_report", [](Invocation& call) {
        // Arguments are read in the parameter order.
        return diagnostics_prepare_report(call.app().paths(), call.text("markdown"), call.text_list("attachments"),
                                          call.boolean("includeLogs"));
    });
}

}  // namespace quarn::diagnostics
