#pragma once
// Helper programs for tests, on the platform's child processes: no shell, bounded waits, every
// child ended with its process group.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn::platform {
class ChildProcess;
}

namespace quarn::testing {

using Environment = std::map<std::string, std::string>;

struct Finished {
    int exit_code = -1;  // -1 when it could not start, was killed or timed out
    std::string out;
};

// Whether a process runs: it exists and is not a zombie waiting for its parent.
bool process_alive(int pid);

// Runs argv[0] (looked up on the PATH of `env`) with exactly `env`, feeding `input` on standard
// input; the child is ended when it outlives `limit`. Standard error goes to the test's.
Finished run_program(const std::vector<std::string>& argv, const Environment& env, const std::string& input,
                     std::chrono::milliseconds limit);

// A child left running; stop() (or the destructor) ends it with SIGTERM, then SIGKILL.
class RunningProgram {
public:
    RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram();

    // Starts the program (with exactly `env`; none: this process's environment) and returns the
    // first line of its standard output (none when it ends or stays silent for `limit`). A zero
    // limit waits for nothing, and both outputs go to /dev/null.
    std::optional<std::string> start(const std::vector<std::string>& argv, const std::optional<Environment>& env,
                                     std::chrono::milliseconds limit);
    bool running() const;
    // True once 127.0.0.1:port takes a connection within limit while the program still runs.
    bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit) const;
    int pid() const;  // -1 when none was started
    // Its exit code once it ended within limit (128 + signal when killed); none otherwise.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void stop();

private:
    std::unique_ptr<platform::ChildProcess> m_child;
};

bool program_on_path(const std::string& name);

}  // namespace quarn::testing
