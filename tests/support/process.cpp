/*
 * Wraps the platform's child processes for tests. command_for turns an argv and an optional
 * environment into a platform command. run_program runs a command to completion within a time
 * limit. RunningProgram keeps one child in m_child until stop, wait_exit or the destructor
 * releases it, and start can read the child's first output line by polling against a deadline.
 * process_alive reads /proc, and program_on_path scans PATH for an executable.
 */
#include "support/process.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/child_process.h"
#include "support/eventually.h"
#include "support/raw_connection.h"

namespace quarn::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// argv[0] becomes the program and the rest become its arguments, so an empty argv leaves the
// program name empty. With an env, clear_environment is set so the child sees only those entries;
// without one it keeps this process's environment.
platform::ChildCommand command_for(const std::vector<std::string>& argv, const std::optional<Environment>& env) {
    platform::ChildCommand command;
    command.program = argv.empty() ? std::string() : argv[0];
    if (!argv.empty()) command.args.assign(argv.begin() + 1, argv.end());
    if (env) {
        command.clear_environment = true;
        for (const auto& [name, value] : *env) command.env[name] = value;
    }
    return command;
}

// Folds a ChildExit into one shell-style number: the exit code when there is one, else 128 plus
// the signal (SIGKILL, signal 9, gives 137), else -1.
int exit_number(const platform::ChildExit& exit) {
    if (exit.code) return *exit.code;
    return exit.signal ? 128 + *exit.signal : -1;
}

}  // namespace

// The state letter follows the last ") " because the command name in parentheses may itself
// contain ") ". A missing process reads as empty text and gives false, and state 'Z' is a zombie.
bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto state = text.rfind(") ");
    return state != std::string::npos && state + 2 < text.size() && text[state + 2] != 'Z';
}

// Any failure to run gives the default Finished with exit_code -1. Output is kept whatever
// happened, but exit_code is set only when the child exited normally with a code.
Finished run_program(const std::vector<std::string>& argv, const Environment& env, const std::string& input,
                     std::chrono::milliseconds limit) {
    platform::ChildRunOptions options;
    options.input = input;
    options.err.mode = platform::OutputHandling::Mode::inherit;
    options.timeout = limit;
    options.term_grace = 1s;
    auto done = platform::run_child(command_for(argv, env), options);
    if (!done) return {};
    Finished finished;
    finished.out = std::move(done->out);
    if (done->ended == platform::ChildEnd::exited && done->exit.code) finished.exit_code = *done->exit.code;
    return finished;
}

RunningProgram::RunningProgram() = default;
RunningProgram::~RunningProgram() { stop(); }

std::optional<std::string> RunningProgram::start(const std::vector<std::string>& argv,
                                                 const std::optional<Environment>& env,
                                                 std::chrono::milliseconds limit) {
    // A handle holds one child at a time, so any earlier child is ended first.
    stop();
    // A zero or negative limit means no line is wanted, so both outputs go to /dev/null and no
    // pipe is left for the child to fill.
    const bool wants_line = limit.count() > 0;
    auto child = platform::ChildProcess::spawn(
        command_for(argv, env), {.in = platform::Stdio::null,
                                 .out = wants_line ? platform::Stdio::pipe : platform::Stdio::null,
                                 .err = wants_line ? platform::Stdio::inherit : platform::Stdio::null});
    if (!child) return std::nullopt;
    m_child = std::move(*child);
    // A nullopt here is also what a failed spawn gives, so the return value alone does not show
    // whether the child started.
    if (!wants_line) return std::nullopt;
    const auto deadline = Clock::now() + limit;
    std::string out;
    while (out.find('\n') == std::string::npos) {
        // Rounding up to whole milliseconds makes a remainder such as 0.3 ms poll for 1 ms instead
        // of being treated as expired.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd wait{m_child->output_fd(), POLLIN, 0};
        // A poll timeout or interruption loops back to the deadline check.
        if (::poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[4096];
        ssize_t got = ::read(m_child->output_fd(), buffer, sizeof buffer);
        // End of file (the child closed its output) or a real read error gives up, while EAGAIN
        // and EINTR just retry.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
        if (got > 0) out.append(buffer, static_cast<std::size_t>(got));
    }
    // Only the text before the first newline is returned, and anything read after it is dropped.
    return out.substr(0, out.find('\n'));
}

bool RunningProgram::running() const { return m_child && !m_child->try_wait(); }

bool RunningProgram::wait_listening(std::uint16_t port, std::chrono::milliseconds limit) const {
    // The probe also stops as soon as the program dies, so a crashed server fails fast. The final
    // running() check makes a program that exited count as not listening, even if something else
    // answered on the port.
    return eventually([&] { return RawConnection(port).connected() || !running(); }, limit) && running();
}

int RunningProgram::pid() const { return m_child ? m_child->pid() : -1; }

// The handle is dropped only when the child ended in time, so after a nullopt the caller can wait
// again or stop it.
std::optional<int> RunningProgram::wait_exit(std::chrono::milliseconds limit) {
    if (!m_child) return std::nullopt;
    auto exit = m_child->wait(limit);
    if (!exit) return std::nullopt;
    m_child.reset();
    return exit_number(*exit);
}

void RunningProgram::stop() {
    // The handle is released either way, so calling stop twice does nothing the second time.
    if (m_child) m_child->terminate(5s);
    m_child.reset();
}

// An unset PATH falls back to /usr/bin:/bin. Looping while start <= size also tries an empty
// entry, such as a trailing colon in "/bin:". That entry yields a relative path and so checks the
// current folder.
bool program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace quarn::testing
