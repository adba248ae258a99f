// The storage module's commands, bound by name.

#include "shell/shell.h"
#include "storage/attachments.h"

namespace quarn::storage {

void register_commands(shell::Registry& registry) { bind_attachment_commands(registry); }

}  // namespace quarn::storage
