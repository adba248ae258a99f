// Spawning a child and ending it: the program resolved on the child's own PATH (so a missing or
// non-executable program gets a clear text), posix_spawn into a new process group, a pidfd for
// every wait and signal.

#include "platform/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/child_guard.h"

// The parent's own environment, which child_environment copies unless the command asks for a
// cleared one.
extern char** environ;

namespace quarn::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Called directly: glibc 2.36 declares the wrappers without C linkage for C++.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int send_pidfd_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// The search list used when the child's environment holds no PATH entry, for example with
// clear_environment set and no PATH given in command.env.
constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// Sets fd to -1 whether or not it was open, so a second call, such as the destructor after
// close_input, closes nothing twice.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Builds the child's environment as NAME=value strings sorted by name: Quarn's environ unless
// cleared, then each command.env entry sets its name or, when empty, removes it. Entries without
// '=' are skipped, and emplace keeps the first of duplicate names. Example: environ HOME=/h and
// env {PATH: "/x", HOME: none} give ["PATH=/x"].
std::vector<std::string> child_environment(const ChildCommand& command) {
    std::map<std::string, std::string> vars;
    if (!command.clear_environment) {
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            auto equals = text.find('=');
            if (equals == std::string_view::npos) continue;
            vars.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    for (const auto& [name, value] : command.env) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    std::vector<std::string> env;
    env.reserve(vars.size());
    for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
    return env;
}

// Returns the text after the first "PATH=" entry; with child_environment's output there is at most
// one.
std::string path_variable(const std::vector<std::string>& env) {
    for (const auto& entry : env)
        if (entry.starts_with("PATH=")) return entry.substr(5);
    return kDefaultPath;
}

// stat follows symbolic links, so a link to an executable regular file counts; a directory fails
// S_ISREG even when access grants X_OK.
bool is_executable_file(const fs::path& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

bool path_exists(const fs::path& candidate) {
    struct stat info {};
    return ::stat(candidate.c_str(), &info) == 0;
}

// The file to execute: a program with a "/" as it is, a bare name through PATH.
Result<fs::path> resolve_program(const std::string& program, const std::vector<std::string>& env) {
    if (program.empty()) return fail("program not found: (empty name)");
    // A name with a slash is checked as given, relative to Quarn's current directory, and is never
    // searched for.
    if (program.find('/') != std::string::npos) {
        if (!path_exists(program)) return fail(fmt::format("program not found: {}", program));
        if (!is_executable_file(program)) return fail(fmt::format("program is not executable: {}", program));
        return fs::path(program);
    }
    std::string dirs = path_variable(env);
    std::optional<fs::path> not_executable;
    std::size_t start = 0;
    // Using <= yields a final empty entry after a trailing colon, and an empty entry means the
    // current directory: PATH "/usr/bin:" tries /usr/bin/prog, then ./prog.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path dir = dirs.substr(start, end - start);
        fs::path candidate = (dir.empty() ? fs::path(".") : dir) / program;
        if (is_executable_file(candidate)) return candidate;
        // Only the first existing, non-directory, non-executable candidate is remembered, and it
        // is reported only when no directory holds an executable one; otherwise the text is
        // "program not found".
        if (!not_executable && path_exists(candidate) && !fs::is_directory(candidate)) not_executable = candidate;
        start = end + 1;
    }
    if (not_executable) return fail(fmt::format("program is not executable: {}", not_executable->string()));
    return fail(fmt::format("program not found: {}", program));
}

// A pipe whose parent end is non-blocking; both ends close on exec.
Result<void> make_pipe(int fds[2]) {
    // dup2 in the spawn file actions gives the child copies without close-on-exec, so the child's
    // ends reach it only through those actions.
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
    return {};
}

// Example: SIGTERM gives "SIGTERM"; a number with no abbreviation gives "signal 99".
std::string signal_name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig);
}

// Only CLD_EXITED carries an exit status; the other codes reap can see (killed, dumped) carry the
// signal number in si_status.
ChildExit exit_from(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return ChildExit{.code = info.si_status, .signal = std::nullopt};
    return ChildExit{.code = std::nullopt, .signal = info.si_status};
}

// Waits for the pidfd to become readable (the child ended) for at most limit (none: forever).
bool wait_readable(int pidfd, std::optional<std::chrono::milliseconds> limit) {
    // With no limit the deadline never comes, and poll waits with -1.
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    for (;;) {
        int timeout = -1;
        if (limit) {
            // Rounding up keeps a 0.4 ms remainder from becoming a zero timeout that spins; the 60
            // s cap keeps the value within int, and the loop rechecks the deadline.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60'000)));
        }
        pollfd poll_fd{pidfd, POLLIN, 0};
        int ready = ::poll(&poll_fd, 1, timeout);
        if (ready > 0) return true;
        // EINTR retries with the time left; any other poll error returns false, just as an elapsed
        // limit does.
        if (ready < 0 && errno != EINTR) return false;
        if (limit && Clock::now() >= deadline) return false;
    }
}

}  // namespace

// A default ChildCommand keeps environ unchanged, so the search uses Quarn's own PATH.
Result<fs::path> find_program(const std::string& program) {
    return resolve_program(program, child_environment(ChildCommand{}));
}

// Examples: code 3 gives "exit code: 3"; signal 9 gives "signal: 9 (SIGKILL)"; a lost status gives
// "unknown exit".
std::string ChildExit::describe() const {
    if (code) return fmt::format("exit code: {}", *code);
    if (signal) return fmt::format("signal: {} ({})", *signal, signal_name(*signal));
    return "unknown exit";
}

// Every check that can fail before posix_spawn (program, working folder, pipes) returns without a
// process; the pidfd and the guard registration come only after a successful spawn.
Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ChildCommand& command, StdioSetup stdio) {
    std::vector<std::string> env = child_environment(command);
    const fs::path executable = TRY(resolve_program(command.program, env));
    if (!command.working_dir.empty() && !fs::is_directory(command.working_dir))
        return fail(fmt::format("working folder not found: {}", command.working_dir.string()));

    std::unique_ptr<ChildProcess> child(new ChildProcess());
    // Child ends of the pipes, closed in the parent once the child has them.
    int child_ends[3] = {-1, -1, -1};
    // Runs on every path once pipes exist: on failure, and after the spawn, because the child then
    // holds its own duplicates.
    auto close_child_ends = [&] {
        for (int& fd : child_ends) close_fd(fd);
    };
    // A stream that is neither pipe nor null gets no file action, so the child keeps that
    // descriptor number as it stands in Quarn.
    const Stdio setup[3] = {stdio.in, stdio.out, stdio.err};
    int* parent_ends[3] = {&child->m_in, &child->m_out, &child->m_err};
    for (int stream = 0; stream < 3; ++stream) {
        if (setup[stream] != Stdio::pipe) continue;
        int fds[2];
        if (auto made = make_pipe(fds); !made) {
            close_child_ends();
            return fail(made.error());
        }
        // Standard input: the child reads fds[0]; the outputs: the child writes fds[1].
        const bool input = stream == 0;
        // Quarn's ends are made non-blocking, which lets write_input return 0 on a full pipe
        // instead of stalling.
        child_ends[stream] = input ? fds[0] : fds[1];
        *parent_ends[stream] = input ? fds[1] : fds[0];
        ::fcntl(*parent_ends[stream], F_SETFL, ::fcntl(*parent_ends[stream], F_GETFL) | O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int stream = 0; stream < 3; ++stream) {
        if (setup[stream] == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, child_ends[stream], stream);
        else if (setup[stream] == Stdio::null)
            posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    if (!command.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.working_dir.c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // These signals go back to their default action in the child, and the empty mask unblocks
    // everything, so Quarn's handlers, ignores and blocks do not carry over.
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 makes the child the leader of a new group whose id equals its pid; kill(-pid) and
    // the guard both rely on this.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_text;
    // argv[0] is the program as written by the caller, not the resolved path.
    argv_text.push_back(command.program);
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv, envp;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Quarn's copy of a child write end would keep the pipe open, so its read end would never see
    // end-of-file.
    close_child_ends();
    if (rc != 0) {
        // EACCES and ENOEXEC are reported as "not executable", matching resolve_program's wording.
        if (rc == EACCES || rc == ENOEXEC)
            return fail(fmt::format("program is not executable: {} ({})", executable.string(), os_error_text(rc)));
        return fail(fmt::format("cannot run {}: {}", executable.string(), os_error_text(rc)));
    }
    child->m_pid = pid;
    // The pid cannot be reused before the child is reaped, so opening the pidfd after the spawn
    // still reaches this child.
    child->m_pidfd = open_pidfd(pid);
    // On failure the whole group is killed and reaped, leaving no process that nothing watches.
    if (child->m_pidfd < 0) {
        // Not reaped yet, so the id is still this child's.
        std::string error = last_os_error_text();
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        child->m_pid = -1;
        return fail(fmt::format("cannot watch child process: {}", error));
    }
    // m_guarded records that release_group is still owed; reap pays it once.
    if (!command.outlives_quarn) {
        detail::guard_group(pid);
        child->m_guarded = true;
    }
    return child;
}

ChildProcess::~ChildProcess() {
    // An unreaped child gets no grace: the group is sent SIGKILL and the destructor blocks until
    // the child is reaped.
    if (m_pid > 0 && !m_exit) terminate(std::chrono::milliseconds(0));
    close_input();
    close_output();
    close_error();
    close_fd(m_pidfd);
}

// Returns how many bytes were written, which can be fewer than given, or 0 when the pipe is full;
// a closed reader yields a failure with EPIPE text.
Result<std::size_t> ChildProcess::write_input(std::string_view bytes) {
    if (m_in < 0) return fail("the child's input is closed");
    // SIGPIPE is held back on this thread so that a closed pipe shows as EPIPE.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending is left alone; otherwise the one this write raises is
    // consumed with a zero-timeout sigtimedwait, so restoring the mask delivers nothing.
    const bool was_pending = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    ssize_t wrote;
    do {
        wrote = ::write(m_in, bytes.data(), bytes.size());
    } while (wrote < 0 && errno == EINTR);
    // errno is saved before sigtimedwait and pthread_sigmask can overwrite it.
    const int error = errno;
    if (wrote < 0 && error == EPIPE && !was_pending) {
        timespec now{0, 0};
        ::sigtimedwait(&pipe_signal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (wrote >= 0) return static_cast<std::size_t>(wrote);
    if (error == EAGAIN || error == EWOULDBLOCK) return std::size_t{0};
    return fail(os_error_text(error));
}

void ChildProcess::close_input() { close_fd(m_in); }
void ChildProcess::close_output() { close_fd(m_out); }
void ChildProcess::close_error() { close_fd(m_err); }

void ChildProcess::signal_group(int sig) {
    // Does nothing once the child has been reaped.
    if (m_exit || m_pid <= 0) return;
    // The child is not reaped, so neither its pid nor its group id can belong to anybody else.
    if (::kill(-m_pid, sig) != 0) send_pidfd_signal(m_pidfd, sig);
}

std::optional<ChildExit> ChildProcess::reap(bool block) {
    // The first exit found is cached and returned by every later call.
    if (m_exit) return m_exit;
    auto wait_with = [this](int flags, siginfo_t& info) {
        for (;;) {
            if (::waitid(P_PIDFD, static_cast<id_t>(m_pidfd), &info, flags) == 0) return true;
            if (errno != EINTR) return false;
        }
    };
    siginfo_t info{};
    // A look without reaping first: the guard lets go of the group while its id is still ours.
    if (wait_with(WEXITED | WNOWAIT | (block ? 0 : WNOHANG), info)) {
        // With WNOHANG and no exit yet, waitid succeeds with the zeroed si_pid still 0: the child
        // is running.
        if (info.si_pid == 0) return std::nullopt;
        if (std::exchange(m_guarded, false)) detail::release_group(m_pid);
        if (wait_with(WEXITED, info)) {
            m_exit = exit_from(info);
            return m_exit;
        }
    }
    // Reaped elsewhere (a SIGCHLD set to be ignored): the status is lost.
    if (std::exchange(m_guarded, false)) detail::release_group(m_pid);
    // Both fields are empty, so describe gives "unknown exit".
    m_exit = ChildExit{.code = std::nullopt, .signal = std::nullopt};
    return m_exit;
}

std::optional<ChildExit> ChildProcess::try_wait() { return reap(false); }

// Polls the pidfd first so that a limit can apply; returns none when the limit passes or poll
// fails.
std::optional<ChildExit> ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
    if (m_exit) return m_exit;
    if (!wait_readable(m_pidfd, limit)) return std::nullopt;
    return reap(true);
}

// Example with a grace of 2000 ms: SIGTERM goes to the group, then up to 2 s of waiting. No reap
// happens in between, so SIGKILL follows even when the child has already ended, and it reaches
// descendants that stayed behind.
ChildExit ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (m_exit) return *m_exit;
    if (grace.count() > 0) {
        signal_group(SIGTERM);
        wait_readable(m_pidfd, grace);
    }
    // Whatever is left of the group, the child itself or descendants that ignored SIGTERM.
    signal_group(SIGKILL);
    // A blocking reap always produces a value, either the real status or the lost-status result,
    // so dereferencing it is sound.
    wait_readable(m_pidfd, std::nullopt);
    return *reap(true);
}

}  // namespace quarn::platform
