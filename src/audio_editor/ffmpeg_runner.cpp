// Running ffmpeg for an edit: the child in a process group of its own, watched through its pidfd
// beside its standard error and the run's wake-up, with a cycle every 200 ms of the clock that
// reports "processing". A cancel rings the wake-up and the group is ended at once; a failure's
// text comes from the tail of ffmpeg's standard error.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "audio_editor/audio_editor.h"
#include "audio_editor/job_slot.h"
#include "core/clock.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "stt/stt.h"

namespace quarn::audio_editor {
namespace {

constexpr std::chrono::milliseconds kCycle{200};
constexpr std::chrono::milliseconds kTermGrace{2000};
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kLineBytes = 800;
constexpr std::size_t kLineChars = 200;
constexpr std::size_t kTailLines = 12;
constexpr std::size_t kErrorChars = 400;
// What is still read once ffmpeg has ended: all it wrote, but not a helper that goes on writing.
constexpr std::size_t kDrainLimit = 1u << 20;

constexpr std::string_view kStartFailed = "无法启动 FFmpeg：";
constexpr std::string_view kFailed = "FFmpeg 处理音频失败";

// Reads what the pipe holds now, without waiting.
void drain(int fd, StderrTail& tail) {
    if (fd < 0) return;
    char buffer[kReadChunk];
    for (std::size_t read_total = 0; read_total < kDrainLimit;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        tail.feed({buffer, static_cast<std::size_t>(got)});
        read_total += static_cast<std::size_t>(got);
    }
}

// The cycles of one run until ffmpeg ends or the job is cancelled.
Result<void> watch(const host::AppHandle& app, std::uint32_t job_id, platform::ChildProcess& child,
                   const std::shared_ptr<RunWake>& wake) {
    StderrTail tail;
    auto tick = std::make_shared<std::atomic<bool>>(true);  // the first cycle runs at once
    core::TimerHandle timer;
    int err = child.error_fd();
    for (;;) {
        if (auto exit = child.try_wait()) {
            timer.cancel();
            drain(err, tail);
            // waitid fails only when the child was reaped elsewhere, which takes its status.
            if (!exit->code && !exit->signal) return fail(os_error_text(ECHILD));
            if (exit->success()) return {};
            return fail(ffmpeg_failure_text(tail.finish()));
        }
        if (cancel_requested()) {
            timer.cancel();
            child.terminate(kTermGrace);
            return fail(std::string(kCancelled));
        }
        if (tick->exchange(false)) {
            emit_progress(app, job_id, "processing", std::nullopt);
            timer = core::clock().call_after(kCycle, [tick, wake] {
                tick->store(true);
                wake->ring();
            });
        }
        // Bounded by the cycle's timer, which rings the wake-up.
        pollfd fds[3] = {{child.pidfd(), POLLIN, 0}, {wake->fd(), POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(fds, err >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) {
            const int error = errno;
            timer.cancel();
            child.terminate(kTermGrace);
            return fail(os_error_text(error));
        }
        if (fds[1].revents != 0) wake->clear();
        if (err >= 0 && fds[2].revents != 0) {
            char buffer[kReadChunk];
            ssize_t got = ::read(err, buffer, sizeof buffer);
            if (got > 0) {
                tail.feed({buffer, static_cast<std::size_t>(got)});
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                child.close_error();
                err = -1;
            }
        }
    }
}

}  // namespace

Result<std::shared_ptr<RunWake>> RunWake::make() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return fail(last_os_error_text());
    return std::shared_ptr<RunWake>(new RunWake(core::UniqueFd(fd)));
}

void RunWake::ring() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto wrote = ::write(m_fd.get(), &one, sizeof one);
}

void RunWake::clear() const {
    std::uint64_t count = 0;
    [[maybe_unused]] auto got = ::read(m_fd.get(), &count, sizeof count);
}

void StderrTail::feed(std::string_view bytes) {
    for (char byte : bytes) {
        if (byte == '\n' || byte == '\r') end_line();
        else if (m_line.size() < kLineBytes) m_line.push_back(byte);
    }
}

void StderrTail::end_line() {
    const std::string text = core::to_utf8_lossy(m_line);
    m_line.clear();
    const std::string_view kept = core::trim_white_space_end(text);
    if (kept.empty()) return;
    if (m_lines.size() == kTailLines) m_lines.erase(m_lines.begin());
    m_lines.emplace_back(core::utf8_prefix(kept, kLineChars));
}

std::vector<std::string> StderrTail::finish() {
    end_line();
    return std::move(m_lines);
}

std::string ffmpeg_failure_text(const std::vector<std::string>& tail) {
    std::string joined;
    for (const auto& line : tail) {
        if (!joined.empty()) joined += " | ";
        joined += line;
    }
    if (joined.empty()) return std::string(kFailed);
    return std::string(kFailed) + "：" + std::string(core::utf8_suffix(joined, kErrorChars));
}

Result<void> run_ffmpeg(const host::AppHandle& app, std::uint32_t job_id, const std::vector<std::string>& args,
                        const fs::path& output) {
    const fs::path ffmpeg = TRY(stt::resolve_sidecar(app.paths(), "ffmpeg"));
    auto wake = RunWake::make();
    if (!wake) return fail(std::string(kStartFailed) + wake.error());
    platform::ChildCommand command;
    command.program = ffmpeg.string();
    command.args = args;
    // Standard output stays out of `quarn invoke`'s answer; ffmpeg writes nothing there.
    auto child = platform::ChildProcess::spawn(
        command, {.in = platform::Stdio::null, .out = platform::Stdio::null, .err = platform::Stdio::pipe});
    if (!child) return fail(std::string(kStartFailed) + child.error());
    attach_run(*wake);
    Result<void> outcome = watch(app, job_id, **child, *wake);
    detach_run();
    child->reset();
    if (!outcome) {
        std::error_code ignored;
        fs::remove(output, ignored);
    }
    return outcome;
}

}  // namespace quarn::audio_editor
