#pragma once
// Binds every module's commands, states and start-up steps (one commands.cpp per module).

#include "shell/shell.h"

namespace quarn::app {

void register_all_modules(shell::Registry& registry);

}  // namespace quarn::app
