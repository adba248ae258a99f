#pragma once
// Start-up options for running Quarn on the headless window host with the usual data folder.

#include "shell/startup.h"

namespace quarn::app {

shell::StartupOptions headless_options();

// `quarn`: start-up, then serve until SIGINT or SIGTERM asks for a clean exit.
int run_until_signal();
// `quarn invoke [--events] <command> ['<json>']`.
int invoke_command(std::span<const std::string_view> args);

}  // namespace quarn::app
