#pragma once
// Child processes: posix_spawn without a shell, an argument vector, each child in a process group
// of its own, waited for and signalled through a pidfd so that a reused pid is never hit. Every
// module that runs a program goes through here: run_child for run-to-completion work (both outputs
// drained at once, a time-out and cancellation that end the whole group), ChildProcess for a child
// that the caller talks to through its pipes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quarn::platform {

struct ChildCommand {
    std::string program;             // a path, or a bare name looked up on the child's PATH
    std::vector<std::string> args;   // the arguments after the program's own name
    // Set (a value) or removed (none) on top of this process's environment, or on top of an
    // empty one when clear_environment is set.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_environment = false;
    std::filesystem::path working_dir;  // empty: this process's
    // An opened settings window stays when Quarn ends; every other child's group ends with Quarn,
    // also when Quarn is killed (see child_guard.h).
    bool outlives_quarn = false;
};

// How a child ended: exactly one of the two is set.
struct ChildExit {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code == 0; }
    // "exit code: 3", or "signal: 9 (SIGKILL)".
    std::string describe() const;
};

enum class ChildEnd { exited, timed_out, cancelled };

struct OutputHandling {
    enum class Mode { capture, discard, inherit };
    enum class Keep { first, last };
    Mode mode = Mode::capture;
    // Captured text is held up to this size; more is read and dropped (keeping the first or the
    // last bytes), so a chatty child never grows memory without bound.
    std::size_t max_bytes = 4u << 20;
    Keep keep = Keep::first;
    // Called with each line as it arrives (without its "\n" and a "\r" before it), also for lines
    // beyond max_bytes; a last line without a line feed comes at the end.
    std::function<void(std::string_view line)> on_line;
};

struct ChildRunOptions {
    std::optional<std::string> input;  // written to standard input, which is then closed; none: /dev/null
    OutputHandling out, err;
    std::optional<std::chrono::milliseconds> timeout;  // none: wait as long as it runs
    std::stop_token stop;                              // cancellation from another thread
    // At a time-out or cancellation the group gets SIGTERM, and SIGKILL after this.
    std::chrono::milliseconds term_grace{2000};
};

struct ChildResult {
    ChildExit exit;
    ChildEnd ended = ChildEnd::exited;
    std::string out, err;
    bool out_truncated = false, err_truncated = false;
};

// Runs a program to its end, draining both outputs while it runs. Fails only when it cannot be
// started ("program not found: ffmpeg", "program is not executable: ...", or the system's text).
// A time-out or cancellation is not a failure: `ended` says so, and the group has been ended.
// Blocks: run it on the runtime's blocking pool. Goes through the installed runner (see below).
Result<ChildResult> run_child(const ChildCommand& command, const ChildRunOptions& options = {});

// The file that run_child would start for program (a path as it is, a bare name through this
// process's PATH), with the same texts when there is none.
Result<std::filesystem::path> find_program(const std::string& program);

// A running child whose pipes the caller uses. Dropping it ends the group at once (SIGKILL) when
// the child still runs, and reaps it.
enum class Stdio { null, pipe, inherit };
struct StdioSetup {
    Stdio in = Stdio::null, out = Stdio::pipe, err = Stdio::pipe;
};

class ChildProcess {
public:
    static Result<std::unique_ptr<ChildProcess>> spawn(const ChildCommand& command, StdioSetup stdio = StdioSetup{});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd; }  // readable once the child has ended
    // The parent's ends of the pipes, -1 when that stream is not a pipe (or was closed).
    int input_fd() const { return m_in; }
    int output_fd() const { return m_out; }
    int error_fd() const { return m_err; }
    // Writes what the input pipe takes now (it is non-blocking); a child that closed its input
    // is an error, never a SIGPIPE.
    Result<std::size_t> write_input(std::string_view bytes);
    void close_input();
    void close_output();
    void close_error();

    // The exit once the child has ended, without waiting; none while it runs. Reaps it.
    std::optional<ChildExit> try_wait();
    // Waits up to limit (none: without limit); none when it still runs then.
    std::optional<ChildExit> wait(std::optional<std::chrono::milliseconds> limit);
    // SIGTERM to the whole group, SIGKILL after grace if the child still runs, then reaps it.
    // Also ends what is left of the group after the child itself has gone.
    ChildExit terminate(std::chrono::milliseconds grace);

private:
    ChildProcess() = default;
    // Sends sig to the group while the child is not reaped yet, so its id cannot have been reused.
    void signal_group(int sig);
    std::optional<ChildExit> reap(bool block);

    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_guarded = false;  // the guard ends the group if Quarn ends first
    int m_in = -1, m_out = -1, m_err = -1;
    std::optional<ChildExit> m_exit;
};

// The process's runner of run_child: the real one unless a test installed another.
class ChildRunner {
public:
    virtual ~ChildRunner() = default;
    virtual Result<ChildResult> run(const ChildCommand& command, const ChildRunOptions& options) = 0;
};
void install_child_runner(std::shared_ptr<ChildRunner> runner);  // null: the real runner again

// The simulated runner: answers from scripts by program name (the file name of `program`),
// records every command, and honours time-outs and cancellation like the real one.
struct ScriptedRun {
    ChildExit exit{.code = 0, .signal = std::nullopt};
    std::string out, err;                     // also handed to on_line line by line
    std::chrono::milliseconds duration{0};    // how long the "child" runs
    std::optional<std::string> spawn_error;   // fail as a program that cannot start
};

class ScriptedChildRunner final : public ChildRunner {
public:
    // A program without a script fails as "program not found: <name>".
    void script(std::string program_name, ScriptedRun run);
    Result<ChildResult> run(const ChildCommand& command, const ChildRunOptions& options) override;
    std::vector<ChildCommand> commands() const;
    std::vector<std::optional<std::string>> inputs() const;

private:
    struct State;
    std::shared_ptr<State> m_state = make_state();
    static std::shared_ptr<State> make_state();
};

}  // namespace quarn::platform
