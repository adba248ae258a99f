#pragma once
// Start-up options for running Quarn on the headless window host with the usual data folder.

#include "shell/startup.h"

namespace quarn::app {

shell::StartupOptions headless_options();

// `quarn`: start-up, then serve until SIGINT or SIGTERM asks for a clean exit.
int run_until_signal();
// `quarn invoke [--events] <command> ['<json>' | -]` and `quarn invoke --list [--json]`.
int invoke_command(std::span<const std::string_view> args);

inline constexpr const char* kUsage =
    "usage:\n"
    "  quarn                    start Quarn: its window and tray when a display exists, else without\n"
    "                           windows until SIGINT or SIGTERM\n"
    "  quarn invoke [--events] <command> ['<json arguments>' | -]\n"
    "                           run one command without windows and print its JSON answer; \"-\" reads\n"
    "                           the arguments from standard input; --events prints the events as well\n"
    "  quarn invoke --list [--json]\n"
    "                           the commands with their parameters (--json: machine-readable)\n"
    "  quarn --help | --version\n";

}  // namespace quarn::app
