// Short reasons from a failed child's standard error: the last lines that say what went wrong,
// without progress lines, timings or the transcript a sidecar echoes.

#include <algorithm>
#include <array>
#include <span>

#include "core/text.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

constexpr std::size_t kReasonLines = 3;
constexpr std::size_t kFfmpegLineChars = 120;

// Decoded lines, each the part after its last carriage return with white space trimmed; empty
// ones left out. The views point into text.
std::vector<std::string_view> meaningful_lines(const std::string& text) {
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);  // part of the line's ending
        if (std::size_t cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
        line = core::trim_white_space(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return lower;
}

// The last kReasonLines of the lines, in their order, joined with " | ".
std::string join_last(std::span<const std::string_view> lines) {
    std::string reason;
    for (std::string_view line : lines.subspan(lines.size() - std::min(lines.size(), kReasonLines))) {
        if (!reason.empty()) reason += " | ";
        reason += line;
    }
    return reason;
}

std::string_view first_chars(std::string_view line, std::size_t count) {
    std::size_t cut = 0;
    for (std::size_t chars = 0; cut < line.size() && chars < count; ++chars) {
        auto point = core::code_point_at(line, cut);
        cut += point.length == 0 ? 1 : point.length;
    }
    return line.substr(0, cut);
}

bool error_line(std::string_view line) {
    constexpr std::array<std::string_view, 9> kWords = {"error",     "failed", "cannot", "can't",   "invalid",
                                                        "exception", "abort",  "memory", "no space"};
    std::string lower = ascii_lower(line);
    return std::ranges::any_of(kWords, [&](std::string_view word) { return lower.contains(word); });
}

bool informative_line(std::string_view line) {
    constexpr std::array<std::string_view, 4> kNoise = {"whisper_print_timings", "system_info", "load time", "ggml"};
    std::string lower = ascii_lower(line);
    if (std::ranges::any_of(kNoise, [&](std::string_view prefix) { return lower.starts_with(prefix); })) return false;
    return !(line.starts_with('[') && line.contains("-->"));  // a transcript line the sidecar echoes
}

}  // namespace

std::string ffmpeg_failure_reason(std::string_view stderr_bytes) {
    std::string text = core::to_utf8_lossy(stderr_bytes);
    std::vector<std::string_view> kept;
    for (std::string_view line : meaningful_lines(text)) {
        if (line.starts_with("size=") || line.starts_with("frame=")) continue;  // progress
        kept.push_back(first_chars(line, kFfmpegLineChars));
    }
    if (kept.empty()) return "ffmpeg 未输出原因";
    return join_last(kept);
}

std::string sidecar_error_reason(std::string_view stderr_bytes) {
    std::string text = core::to_utf8_lossy(stderr_bytes);
    std::vector<std::string_view> lines = meaningful_lines(text);
    std::vector<std::string_view> errors, informative;
    for (std::string_view line : lines) {
        if (error_line(line)) errors.push_back(line);
        if (informative_line(line)) informative.push_back(line);
    }
    if (!errors.empty()) return join_last(errors);
    if (!informative.empty()) return join_last(informative);
    return "转写组件未输出原因";
}

}  // namespace quarn::stt
