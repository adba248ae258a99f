/*
 * Starts helper programs for tests with posix_spawnp, with pipes on standard input and output and
 * exactly the given environment. Each child is either run to completion under a deadline or kept
 * running inside a RunningProgram. spawn builds the child and returns its pid and the parent's
 * pipe ends. run_program and RunningProgram::start both use spawn, read output in poll-bounded
 * slices through read_some, and end or reap the child by its pid. RunningProgram keeps the pid and
 * output descriptor from start until stop, and start calls stop first, so it holds at most one
 * child.
 */
#include "platform/test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace quarn::testing {
namespace {

using Clock = std::chrono::steady_clock;

// pid -1 marks a failed spawn; in is the write end of the child's standard input and out is the
// read end of its standard output, and the caller must close both.
struct Spawned {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

// Builds the nullptr-terminated pointer array that posix_spawnp wants for argv and envp; the
// pointers stay valid only while items lives unchanged, which is why it takes a non-const
// reference.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> pointers;
    for (auto& item : items) pointers.push_back(item.data());
    pointers.push_back(nullptr);
    return pointers;
}

Spawned spawn(const std::vector<std::string>& argv, const Environment& env) {
    int in[2], out[2];
    // Both pipes are close-on-exec, so the child keeps only the copies that dup2 places on
    // descriptors 0 and 1, because dup2 clears that flag on the new descriptor.
    if (::pipe2(in, O_CLOEXEC) != 0) return {};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]), ::close(in[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A mutable copy, because c_strings needs char pointers into its strings.
    std::vector<std::string> args = argv;
    std::vector<std::string> vars;
    // Environment is a std::map, so the variables come out sorted with each name once, and nothing
    // from the parent's environment is added.
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    pid_t pid = -1;
    auto arg_ptrs = c_strings(args);
    auto env_ptrs = c_strings(vars);
    // args[0] without a slash is searched on PATH; failure is reported in rc rather than errno,
    // and the pipe ends are then closed before returning an empty Spawned.
    int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]);
        return {};
    }
    return {pid, in[1], out[0]};
}

// Reads what is available within the time left (a deadline within the current millisecond still
// takes what is already buffered); false at end of file or when time is up.
bool read_some(int fd, std::string& into, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd poll_fd{fd, POLLIN, 0};
    // A poll timeout (0) and a poll error (-1) both end the read with false.
    if (::poll(&poll_fd, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // 0 means end of file: every writer of the pipe has closed it.
    if (got <= 0) return false;
    into.append(buffer, static_cast<size_t>(got));
    return true;
}

// Checks without blocking every 5 ms; once the deadline passes it sends SIGKILL and waits with
// blocking, then returns -1, as it also does for a child ended by a signal.
int reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Finished run_program(const std::vector<std::string>& argv, const Environment& env, const std::string& input,
                     std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    Spawned child = spawn(argv, env);
    if (child.pid < 0) return {};
    // The whole input is written before any output is read, then standard input is closed so the
    // child sees end of file.
    if (!input.empty()) (void)!::write(child.in, input.data(), input.size());
    ::close(child.in);
    // A daemonising child leaves its output open in the daemon: stop at the child's own exit.
    Finished finished;
    int status = 0;
    pid_t done = 0;
    // Each pass waits at most 20 ms for output, so the exit check reruns often; the loop stops
    // once the child is reaped or the deadline passes.
    while ((done = ::waitpid(child.pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        read_some(child.out, finished.out, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    // The drain gets at most 50 ms in total, not 50 ms of silence; it stops earlier at end of
    // file.
    const auto drain_until = Clock::now() + std::chrono::milliseconds(50);
    while (read_some(child.out, finished.out, drain_until)) {
    }
    ::close(child.out);
    // done equals the pid only when the loop reaped the child; otherwise the child is killed and
    // reaped here, and exit_code stays -1.
    if (done == child.pid) {
        finished.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, &status, 0);
    }
    return finished;
}

std::optional<std::string> RunningProgram::start(const std::vector<std::string>& argv, const Environment& env,
                                                 std::chrono::milliseconds limit) {
    // Ends any child this object already holds before starting another.
    stop();
    Spawned child = spawn(argv, env);
    if (child.pid < 0) return std::nullopt;
    ::close(child.in);
    m_pid = child.pid;
    m_out = child.out;
    const auto deadline = Clock::now() + limit;
    std::string out;
    // Reads until a newline arrives; end of file or the deadline returns nullopt while m_pid and
    // m_out stay set, so stop() or the destructor still ends the child.
    while (out.find('\n') == std::string::npos)
        if (!read_some(m_out, out, deadline)) return std::nullopt;
    // Bytes read after the first newline are dropped.
    return out.substr(0, out.find('\n'));
}

void RunningProgram::stop() {
    // reap gives the child 5 seconds after SIGTERM before it sends SIGKILL; both fields are reset,
    // so a second call does nothing.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        reap(m_pid, Clock::now() + std::chrono::seconds(5));
        m_pid = -1;
    }
    if (m_out >= 0) ::close(m_out);
    m_out = -1;
}

bool program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Without PATH, only /usr/bin and /bin are searched.
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The <= lets a trailing empty entry be visited: for "/a:", it tries "/a/name", then "name"
    // alone, which access resolves against the current directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        // After the last entry, end + 1 is past size and the loop ends.
        start = end + 1;
    }
    return false;
}

}  // namespace quarn::testing
