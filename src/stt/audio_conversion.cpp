// Audio for the engines: what ffmpeg and ffprobe may be handed as input, the audio's length and the
// conversion to mono PCM WAV. Every run has a time limit that grows with the audio's length and ends
// with its process group when the caller cancels.

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/text.h"
#include "platform/child_process.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

constexpr std::chrono::milliseconds kProbeTimeLimit{30'000};
constexpr std::chrono::milliseconds kBaseTimeLimit{120'000};
constexpr std::chrono::milliseconds kUnknownLengthTimeLimit{6 * 3600 * 1000};
// Three milliseconds of run time for each millisecond of audio, added to kBaseTimeLimit.
constexpr std::int64_t kTimeLimitPerAudioMs = 3;

// "http:", "concat:", "pipe:"... at the very start: a protocol to ffmpeg, never a file name here.
bool starts_with_scheme(std::string_view path) {
    std::size_t colon = path.find(':');
    // A scheme needs at least two characters before the colon, so a one-letter prefix such as "C:"
    // is still treated as a path.
    if (colon == std::string_view::npos || colon < 2) return false;
    if (!std::isalpha(static_cast<unsigned char>(path.front()))) return false;
    for (char c : path.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.' && c != '_') return false;
    return true;
}

}  // namespace

Result<std::string> media_input_argument(std::string_view path) {
    if (path.empty()) return fail("音频文件不存在：（空路径）");
    // A path starting with '-' or a scheme is refused before anything touches the file system.
    if (path.front() == '-' || starts_with_scheme(path))
        return fail(fmt::format("音频路径不是本地文件：{}", path));
    std::error_code error;
    fs::path absolute = fs::absolute(fs::path(path), error);
    if (error) return fail(fmt::format("音频文件不存在：{}", path));
    auto status = fs::status(absolute, error);
    if (error || !fs::exists(status)) return fail(fmt::format("音频文件不存在：{}", path));
    if (!fs::is_regular_file(status)) return fail(fmt::format("音频路径不是文件：{}", path));
    // The file: prefix makes ffmpeg read the input as a local file even when a colon appears later
    // in it; /tmp/a.wav becomes file:/tmp/a.wav.
    return "file:" + absolute.lexically_normal().string();
}

std::optional<double> probe_media_seconds(const platform::Paths& paths, std::string_view path, std::stop_token stop) {
    auto ffprobe = resolve_sidecar(paths, "ffprobe");
    auto input = media_input_argument(path);
    // A missing sidecar or a refused path gives none, not an error, so the caller falls back to
    // the unknown-length time limit.
    if (!ffprobe || !input) return std::nullopt;
    platform::ChildCommand command;
    command.program = ffprobe->string();
    command.args = {"-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
                    *input};
    platform::ChildRunOptions options;
    options.timeout = kProbeTimeLimit;
    options.stop = std::move(stop);
    auto run = platform::run_child(command, options);
    // Only a normal exit with success counts; a timeout, a cancellation or a non-zero exit code
    // all give none.
    if (!run || run->ended != platform::ChildEnd::exited || !run->exit.success()) return std::nullopt;
    std::string text(core::trim_white_space(core::to_utf8_lossy(run->out)));
    double seconds = 0;
    auto [end, parse_error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole trimmed output must be one number; trailing words or a second line make it none.
    if (parse_error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return seconds;
}

std::optional<std::int64_t> probe_media_duration_ms(const platform::Paths& paths, std::string_view path,
                                                    std::stop_token stop) {
    auto seconds = probe_media_seconds(paths, path, std::move(stop));
    if (!seconds || std::isnan(*seconds)) return std::nullopt;
    double ms = std::round(*seconds * 1000.0);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // NaN was dropped above. Infinity and huge values clamp to the int64 maximum, and anything
    // that rounds to 0 ms or below, such as 0.0004 s or a negative length, then gives none.
    std::int64_t value = ms >= static_cast<double>(kMax) ? kMax : ms <= 0 ? 0 : static_cast<std::int64_t>(ms);
    if (value <= 0) return std::nullopt;
    return value;
}

std::chrono::milliseconds child_time_limit(std::optional<std::int64_t> audio_ms) {
    if (!audio_ms) return kUnknownLengthTimeLimit;
    // The cap is four times the six-hour unknown-length limit, 24 hours. The division check keeps
    // audio_ms * 3 from overflowing.
    constexpr std::int64_t kCap = kUnknownLengthTimeLimit.count() * 4;
    std::int64_t scaled = *audio_ms > kCap / kTimeLimitPerAudioMs ? kCap : *audio_ms * kTimeLimitPerAudioMs;
    // Example: 600000 ms of audio scales to 1800000 ms; adding the 120000 ms base gives a
    // 32-minute limit.
    return kBaseTimeLimit + std::chrono::milliseconds(std::min(scaled, kCap));
}

platform::ChildRunOptions sidecar_run_options(std::uintmax_t wav_bytes, unsigned rate_hz, std::stop_token stop) {
    constexpr std::uintmax_t kHeaderBytes = 44;
    std::optional<std::int64_t> audio_ms;
    if (rate_hz > 0 && wav_bytes > kHeaderBytes)
        audio_ms = static_cast<std::int64_t>((wav_bytes - kHeaderBytes) * 1000 / (2u * std::uintmax_t{rate_hz}));
    platform::ChildRunOptions options;
    options.err.keep = platform::OutputHandling::Keep::last;
    options.timeout = child_time_limit(audio_ms);
    options.stop = std::move(stop);
    return options;
}

// A normal exit gives none whether it succeeded or not, so the caller goes on to check the exit
// code.
std::optional<std::string_view> interruption_reason(platform::ChildEnd ended) {
    switch (ended) {
        case platform::ChildEnd::cancelled: return "已取消";
        case platform::ChildEnd::timed_out: return "超时";
        case platform::ChildEnd::exited: break;
    }
    return std::nullopt;
}

Result<void> convert_to_pcm_wav(const platform::Paths& paths, std::string_view source, const fs::path& destination,
                                unsigned rate_hz, std::stop_token stop) {
    fs::path ffmpeg = TRY(resolve_sidecar(paths, "ffmpeg"));
    std::string input = TRY(media_input_argument(source));
    std::error_code error;
    fs::path output = fs::absolute(destination, error);
    if (error) return fail(fmt::format("FFmpeg 转换音频失败：{}", error.message()));
    platform::ChildCommand command;
    command.program = ffmpeg.string();
    // -y lets ffmpeg overwrite an existing destination. The output is also an absolute file: path,
    // so a relative destination is resolved here and not read as an option.
    command.args = {"-y", "-i", input, "-ar", std::to_string(rate_hz), "-ac", "1", "-c:a", "pcm_s16le",
                    "file:" + output.string()};
    platform::ChildRunOptions options;
    options.err.keep = platform::OutputHandling::Keep::last;  // the reason is at the end
    // The source is probed first with the same stop token, so the limit grows with its length; a
    // failed probe gives the six-hour limit. stop is copied, not moved, because the run below
    // needs it too.
    options.timeout = child_time_limit(probe_media_duration_ms(paths, source, stop));
    options.stop = stop;
    auto run = platform::run_child(command, options);
    if (!run) return fail(fmt::format("无法启动 FFmpeg：{}", run.error()));
    // Cancellation and timeout are reported before the exit code, which after an interruption says
    // nothing about the audio.
    if (auto why = interruption_reason(run->ended)) return fail(fmt::format("FFmpeg 转换音频失败：{}", *why));
    if (!run->exit.success()) return fail(fmt::format("FFmpeg 转换音频失败：{}", ffmpeg_failure_reason(run->err)));
    return {};
}

}  // namespace quarn::stt
