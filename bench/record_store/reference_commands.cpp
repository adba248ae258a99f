/*
 * Runs an outside program directly with posix_spawnp, its standard output sent to /dev/null, and
 * times it from just before the spawn until waitpid returns. A spawn failure, a failed wait, death
 * by signal or a nonzero exit all give no value.
 */
#include "reference_commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace quarn::bench {

std::optional<std::chrono::duration<double, std::milli>> time_command(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // posix_spawnp takes char* const*, so the strings' constness is cast away. Each pointer points
    // into argv, so argv must outlive the spawn.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

    auto started = std::chrono::steady_clock::now();
    pid_t child = 0;
    int spawned = posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return std::chrono::steady_clock::now() - started;
}

}  // namespace quarn::bench
