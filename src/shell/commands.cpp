#include "shell/startup.h"
#include "shell/windows.h"

namespace quarn::shell {

void register_commands(Registry& registry) { register_window_commands(registry); }

}  // namespace quarn::shell
