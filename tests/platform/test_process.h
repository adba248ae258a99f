#pragma once
// Runs helper programs from tests: no shell, bounded waits, every child stopped by its own pid.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testing {

using Environment = std::map<std::string, std::string>;

struct Finished {
    int exit_code = -1;  // -1 when killed or timed out
    std::string out;
};

// Runs argv[0] (looked up on PATH) with exactly `env`, feeding `input` on standard input; the
// child is killed when it outlives `limit`.
Finished run_program(const std::vector<std::string>& argv, const Environment& env, const std::string& input,
                     std::chrono::milliseconds limit);

// A child left running; stop() (or the destructor) ends it with SIGTERM, then SIGKILL.
class RunningProgram {
public:
    RunningProgram() = default;
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() { stop(); }

    // Starts the program and returns the first line of its standard output (none when it ends or
    // stays silent for `limit`).
    std::optional<std::string> start(const std::vector<std::string>& argv, const Environment& env,
                                     std::chrono::milliseconds limit);
    void stop();

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

bool program_on_path(const std::string& name);

}  // namespace quarn::testing
