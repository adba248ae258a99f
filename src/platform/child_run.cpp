// Running a child to its end: one poll loop feeds standard input, drains both outputs, watches the
// pidfd, the deadline and the stop token, so a child that writes megabytes on both pipes never
// blocks and a time-out or cancellation ends the whole group.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "platform/child_process.h"

namespace quarn::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the child itself has ended, its outputs are read until they close or this much time has
// passed: a descendant that keeps them open must not hold the caller.
constexpr milliseconds kDrainAfterExit{200};
// A line longer than this is handed over in pieces, so one endless line cannot grow memory.
constexpr std::size_t kMaxLine = 1u << 20;
// Size of each read from an output pipe, of each write to the input pipe, and the slack allowed
// before a kept tail is trimmed; drain reads at most 16 of these (1 MiB) per call.
constexpr std::size_t kReadChunk = 64 * 1024;

// One output stream: what is kept of it and the line being assembled.
class OutputCollector {
public:
    // Holds a reference to the handling, which must outlive the collector; in both runners the
    // caller's options live for the whole run.
    explicit OutputCollector(const OutputHandling& handling) : m_handling(handling) {}

    // Every byte goes to keep() before line splitting, so lines beyond max_bytes still reach
    // on_line. A chunk "ab\ncd" emits "ab" and leaves "cd" pending for the next chunk or for
    // finish.
    void add(std::string_view bytes) {
        keep(bytes);
        if (!m_handling.on_line) return;
        while (!bytes.empty()) {
            auto newline = bytes.find('\n');
            if (newline == std::string_view::npos) {
                m_line.append(bytes);
                // A pending line of 1 MiB or more is handed over as one piece, and the rest of
                // that line starts afresh.
                if (m_line.size() >= kMaxLine) emit_line();
                return;
            }
            m_line.append(bytes.substr(0, newline));
            emit_line();
            bytes.remove_prefix(newline + 1);
        }
    }

    // Flushes a pending line without a line feed, then cuts a Keep::last text down to exactly
    // max_bytes, since keep() trims only in batches.
    void finish(std::string& text, bool& truncated) {
        if (m_handling.on_line && !m_line.empty()) emit_line();
        if (m_handling.keep == OutputHandling::Keep::last && m_text.size() > m_handling.max_bytes)
            m_text.erase(0, m_text.size() - m_handling.max_bytes);
        text = std::move(m_text);
        truncated = m_truncated;
    }

private:
    void keep(std::string_view bytes) {
        const std::size_t cap = m_handling.max_bytes;
        if (m_handling.keep == OutputHandling::Keep::first) {
            // Room left under the cap; min keeps it from going below zero. With max_bytes 10, 8
            // bytes held and 5 arriving, room is 2: two bytes are kept and truncated is set.
            std::size_t room = cap - std::min(cap, m_text.size());
            if (bytes.size() > room) m_truncated = true;
            m_text.append(bytes.substr(0, room));
            return;
        }
        // With the default 4 MiB cap the text may grow to 8 MiB plus 64 KiB before it is cut back
        // to the last 4 MiB.
        m_text.append(bytes);
        if (m_text.size() > cap) {
            m_truncated = true;
            // Trimmed in batches, so keeping the tail costs no quadratic copying.
            if (m_text.size() > 2 * cap + kReadChunk) m_text.erase(0, m_text.size() - cap);
        }
    }

    void emit_line() {
        // Drops one "\r" before the line feed, so CRLF output yields the same lines as LF output.
        if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
        m_handling.on_line(m_line);
        m_line.clear();
    }

    const OutputHandling& m_handling;
    std::string m_text;
    std::string m_line;
    bool m_truncated = false;
};

// Only capture needs a pipe; the final return covers a value outside the enum.
Stdio stdio_for(const OutputHandling& handling) {
    switch (handling.mode) {
        case OutputHandling::Mode::capture: return Stdio::pipe;
        case OutputHandling::Mode::discard: return Stdio::null;
        case OutputHandling::Mode::inherit: return Stdio::inherit;
    }
    return Stdio::null;
}

// Reads what the pipe holds now; false once it is closed (end of file or error).
bool drain(int fd, OutputCollector& collector) {
    char buffer[kReadChunk];
    for (int round = 0; round < 16; ++round) {  // bounded, so the other pipe gets its turn
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            collector.add(std::string_view(buffer, static_cast<std::size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 (end of file) or any error other than EAGAIN gives false; only a pipe that
        // is empty for now stays open.
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

int poll_timeout(Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    // Rounded up so that 0.3 ms left waits 1 ms instead of returning 0 and spinning; clamped to 0
    // below and 60 s above.
    auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

Result<ChildResult> run_real(const ChildCommand& command, const ChildRunOptions& options) {
    // Standard input is a pipe only when there is input to write; otherwise the child reads
    // /dev/null.
    StdioSetup stdio{.in = options.input ? Stdio::pipe : Stdio::null,
                                   .out = stdio_for(options.out),
                                   .err = stdio_for(options.err)};
    auto child = TRY(ChildProcess::spawn(command, stdio));

    // A stop request from another thread writes to this eventfd, making it readable and waking the
    // poll below.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(last_os_error_text());  // the child goes with its handle
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    on_stop.emplace(options.stop, std::function<void()>([wake] {
                        std::uint64_t one = 1;
                        (void)!::write(wake, &one, sizeof one);
                    }));

    OutputCollector out(options.out), err(options.err);
    std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
    // Empty input closes the pipe at once, so the child sees end of file without a poll round.
    if (options.input && input.empty()) child->close_input();

    ChildResult result;
    const auto deadline = options.timeout ? Clock::now() + *options.timeout : Clock::time_point::max();
    std::optional<Clock::time_point> drain_until;  // set once the child has ended
    for (;;) {
        const bool outputs_open = child->output_fd() >= 0 || child->error_fd() >= 0;
        if (drain_until && (!outputs_open || Clock::now() >= *drain_until)) break;

        std::vector<pollfd> fds;
        auto watch = [&](int fd, short events) {
            if (fd >= 0) fds.push_back(pollfd{fd, events, 0});
        };
        watch(child->output_fd(), POLLIN);
        watch(child->error_fd(), POLLIN);
        watch(child->input_fd(), POLLOUT);
        // pidfd and eventfd stay readable once signalled, so they are watched only before the
        // child has ended; afterwards poll would return at once every round.
        if (!drain_until) {
            watch(child->pidfd(), POLLIN);
            watch(wake, POLLIN);
        }
        const auto until = drain_until ? *drain_until : deadline;
        int ready = ::poll(fds.data(), fds.size(), poll_timeout(until));
        // EINTR leaves every revents zero and just starts the next round.
        if (ready < 0 && errno != EINTR) return fail(last_os_error_text());

        for (const auto& entry : fds) {
            if (!entry.revents) continue;
            if (entry.fd == child->output_fd() && !drain(entry.fd, out)) child->close_output();
            else if (entry.fd == child->error_fd() && !drain(entry.fd, err)) child->close_error();
            else if (entry.fd == child->input_fd()) {
                // At most 64 KiB per write; write_input reports what the non-blocking pipe took,
                // and the rest waits for the next POLLOUT.
                auto wrote = child->write_input(input.substr(0, kReadChunk));
                if (wrote) input.remove_prefix(*wrote);
                // A child that closed its input simply gets no more.
                if (input.empty() || !wrote) child->close_input();
            }
        }
        // While draining, only the pipes are served; stop and deadline no longer matter.
        if (drain_until) continue;

        bool stop_now = false;
        // Cancellation wins over a time-out when both apply in the same round.
        if (options.stop.stop_requested()) {
            result.ended = ChildEnd::cancelled;
            stop_now = true;
        } else if (Clock::now() >= deadline) {
            result.ended = ChildEnd::timed_out;
            stop_now = true;
        }
        if (stop_now) {
            child->close_input();
            // Signals the whole group and reaps the child; the outputs are then drained for at
            // most 200 ms.
            child->terminate(options.term_grace);
            drain_until = Clock::now() + kDrainAfterExit;
            continue;
        }
        pollfd ended{child->pidfd(), POLLIN, 0};
        // Checked with a zero time-out each round, whether or not this round's poll woke for the
        // pidfd.
        if (::poll(&ended, 1, 0) > 0) drain_until = Clock::now() + kDrainAfterExit;
    }
    // The stop callback is destroyed before the eventfd is closed, so it cannot write to a closed
    // descriptor.
    on_stop.reset();
    ::close(wake);
    child->close_input();
    child->close_output();
    child->close_error();
    // Ended by itself: its status; ended by us: terminate() has reaped it already.
    result.exit = child->wait(std::nullopt).value_or(ChildExit{});
    // finish also flushes a pending last line to on_line before the text is moved into the result.
    out.finish(result.out, result.out_truncated);
    err.finish(result.err, result.err_truncated);
    return result;
}

class RealChildRunner final : public ChildRunner {
public:
    Result<ChildResult> run(const ChildCommand& command, const ChildRunOptions& options) override {
        return run_real(command, options);
    }
};

std::mutex g_runner_mutex;
std::shared_ptr<ChildRunner> g_runner;

// Creates the real runner on first use. The returned shared_ptr keeps a runner alive for a call in
// progress even if install_child_runner replaces it meanwhile.
std::shared_ptr<ChildRunner> current_runner() {
    std::lock_guard lock(g_runner_mutex);
    if (!g_runner) g_runner = std::make_shared<RealChildRunner>();
    return g_runner;
}

}  // namespace

Result<ChildResult> run_child(const ChildCommand& command, const ChildRunOptions& options) {
    return current_runner()->run(command, options);
}

void install_child_runner(std::shared_ptr<ChildRunner> runner) {
    std::lock_guard lock(g_runner_mutex);
    // Null empties the slot, and the next current_runner call creates a real runner again.
    g_runner = std::move(runner);
}

// Shared with the stop callbacks of running calls; the mutex guards every member, and wake is
// notified on cancellation.
struct ScriptedChildRunner::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::map<std::string, ScriptedRun> scripts;
    std::vector<ChildCommand> commands;
    std::vector<std::optional<std::string>> inputs;
};

std::shared_ptr<ScriptedChildRunner::State> ScriptedChildRunner::make_state() { return std::make_shared<State>(); }

void ScriptedChildRunner::script(std::string program_name, ScriptedRun run) {
    std::lock_guard lock(m_state->mutex);
    m_state->scripts[std::move(program_name)] = std::move(run);
}

std::vector<ChildCommand> ScriptedChildRunner::commands() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->commands;
}

std::vector<std::optional<std::string>> ScriptedChildRunner::inputs() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->inputs;
}

Result<ChildResult> ScriptedChildRunner::run(const ChildCommand& command, const ChildRunOptions& options) {
    // Scripts are keyed by file name, so "/usr/bin/ffmpeg" and "ffmpeg" find the same script.
    const std::string name = std::filesystem::path(command.program).filename().string();
    ScriptedRun script;
    {
        std::lock_guard lock(m_state->mutex);
        // Command and input are recorded before the lookup, so a run that fails as not found is
        // recorded too.
        m_state->commands.push_back(command);
        m_state->inputs.push_back(options.input);
        auto found = m_state->scripts.find(name);
        if (found == m_state->scripts.end()) return fail(fmt::format("program not found: {}", command.program));
        script = found->second;
    }
    if (script.spawn_error) return fail(*script.spawn_error);

    ChildResult result;
    result.exit = script.exit;
    std::optional<milliseconds> runs_for = script.duration;
    // The run lasts the shorter of duration and time-out: a 5 s script with a 2 s time-out waits 2
    // s and ends as timed_out.
    if (options.timeout && *options.timeout < script.duration) runs_for = *options.timeout;
    {
        std::unique_lock lock(m_state->mutex);
        std::stop_callback on_stop(options.stop, [state = m_state] {
            std::lock_guard inner(state->mutex);
            state->wake.notify_all();
        });
        // The predicate is true only for a stop request, so a wait that simply runs out returns
        // false.
        bool stopped = m_state->wake.wait_for(lock, *runs_for, [&] { return options.stop.stop_requested(); });
        if (stopped) result.ended = ChildEnd::cancelled;
        else if (*runs_for < script.duration) result.ended = ChildEnd::timed_out;
    }
    // A cancelled or timed-out run reports signal SIGTERM and no exit code.
    if (result.ended != ChildEnd::exited) result.exit = ChildExit{.code = std::nullopt, .signal = SIGTERM};

    // Only captured streams go through a collector, so max_bytes, keep and on_line apply there as
    // in the real runner; the whole scripted text is fed even when the run was cut short.
    auto feed = [](const OutputHandling& handling, const std::string& text, std::string& kept, bool& truncated) {
        if (handling.mode != OutputHandling::Mode::capture) return;
        OutputCollector collector(handling);
        collector.add(text);
        collector.finish(kept, truncated);
    };
    feed(options.out, script.out, result.out, result.out_truncated);
    feed(options.err, script.err, result.err, result.err_truncated);
    return result;
}

}  // namespace quarn::platform
