// The four edits: trim, merge, silence removal and voice enhancement. Each is one ffmpeg run inside
// the same frame: "processing" first, the edit, the duration, storing, then "done" or "error".
// Audio reaches ffmpeg only as local files ("file:" and an absolute path), and only the first audio
// stream of each input is taken, so a source without audio fails instead of making a silent file.

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audio_editor/audio_editor.h"
#include "stt/stt.h"

namespace quarn::audio_editor {
namespace {

constexpr std::string_view kEmptySelection = "选区无效：结束时间必须晚于开始时间";
constexpr std::string_view kTooFewSources = "合并至少需要两个音频文件";

// ffmpeg 5.1 reports a failed write of the output's trailer (a full disk) and still exits with 0
// unless told that errors end the run.
const std::vector<std::string> kStart = {"-y", "-xerror"};
const std::vector<std::string> kEncoding = {"-c:a", "aac", "-b:a", "192k"};

// "processing" first, whatever the arguments; then "done" or "error" with the outcome.
Result<Json> framed(const host::AppHandle& app, std::uint32_t job_id, const std::function<Result<Json>()>& edit) {
    emit_progress(app, job_id, "processing", std::nullopt);
    Result<Json> result = edit();
    if (result) emit_progress(app, job_id, "done", std::nullopt);
    else emit_progress(app, job_id, "error", result.error());
    return result;
}

std::string output_argument(const fs::path& output) { return "file:" + output.string(); }

// Stores the finished output; one that could not be stored is removed, since no record names it.
Result<Json> store(const platform::Paths& paths, std::string_view source, bool overwrite, const fs::path& output,
                   std::optional<std::uint64_t> duration_ms) {
    auto stored = overwrite ? replace_source_audio(paths, source, output, duration_ms)
                            : save_as_new_record(paths, output, duration_ms);
    if (!stored) {
        std::error_code ignored;
        fs::remove(output, ignored);
    }
    return stored;
}

// ffmpeg's arguments from the input argument and the output argument.
using Arguments = std::function<std::vector<std::string>(const std::string& input, const std::string& output)>;

// One source in, one file out: a replace is refused before anything runs; then the source, the
// output's name, ffmpeg, the output's duration and storing.
Result<Json> edit_one(const host::AppHandle& app, std::uint32_t job_id, std::string_view source, const Target& target,
                      std::string_view suffix, const Arguments& arguments) {
    if (target.overwrite) TRY(check_replace_source(source));
    const fs::path resolved = TRY(resolve_source(app.paths(), source));
    const std::string input = TRY(stt::media_input_argument(resolved.string()));
    const fs::path output = TRY(output_path(app.paths(), target.out_name, suffix));
    TRY(run_ffmpeg(app, job_id, arguments(input, output_argument(output)), output));
    return store(app.paths(), source, target.overwrite, output, probe_duration_ms(app.paths(), output));
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

}  // namespace

std::string number_text(double value) {
    // The longest shortest form of a double in fixed notation (a subnormal) needs about 330 characters.
    char buffer[512];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return error == std::errc{} ? std::string(buffer, end) : std::string();
}

std::string silence_filter(std::optional<double> threshold_db, std::optional<double> min_silence_sec,
                           std::optional<double> padding_sec) {
    const double threshold = threshold_db.value_or(-35);
    const double min_silence = min_silence_sec ? std::max(*min_silence_sec, 0.1) : 0.6;
    double padding = std::max(std::min(padding_sec.value_or(0.25), min_silence * 0.5), 0.0);
    if (padding == 0) padding = 0;  // no "-0"
    return fmt::format("silenceremove=stop_periods=-1:stop_duration={}:stop_threshold={}dB:stop_silence={}",
                       number_text(min_silence), number_text(threshold), number_text(padding));
}

Result<Json> trim_job(const host::AppHandle& app, std::uint32_t job_id, const TrimRequest& request) {
    return framed(app, job_id, [&]() -> Result<Json> {
        if (request.start_sec >= request.end_sec) return fail(std::string(kEmptySelection));
        return edit_one(app, job_id, request.source, request.target, "clip", [&](const std::string& input, const std::string& output) {
            return joined({kStart,
                           {"-ss", number_text(request.start_sec), "-to", number_text(request.end_sec), "-i", input,
                            "-map", "0:a:0"},
                           kEncoding,
                           {output}});
        });
    });
}

Result<Json> remove_silence_job(const host::AppHandle& app, std::uint32_t job_id, const SilenceRequest& request) {
    return framed(app, job_id, [&]() -> Result<Json> {
        const std::string filter = silence_filter(request.threshold_db, request.min_silence_sec, request.padding_sec);
        return edit_one(app, job_id, request.source, request.target, "desilenced",
                        [&](const std::string& input, const std::string& output) {
                            return joined({kStart, {"-i", input, "-map", "0:a:0", "-af", filter}, kEncoding, {output}});
                        });
    });
}

Result<Json> enhance_job(const host::AppHandle& app, std::uint32_t job_id, const EnhanceRequest& request) {
    return framed(app, job_id, [&]() -> Result<Json> {
        return edit_one(app, job_id, request.source, request.target, "enhanced",
                        [&](const std::string& input, const std::string& output) {
                            return joined({kStart,
                                           {"-i", input, "-map", "0:a:0", "-af", std::string(kEnhanceFilter)},
                                           kEncoding,
                                           {output}});
                        });
    });
}

// Joined by ffmpeg's concat filter rather than a list file for the concat demuxer: the filter
// converts sample rates, layouts and codecs that differ between the recordings (a card's 16 kHz
// beside a live session's 48 kHz, a WAV beside an edit's AAC), which the demuxer would garble, and
// each path is one argument, so no character of a name can break a list.
Result<Json> merge_job(const host::AppHandle& app, std::uint32_t job_id, const MergeRequest& request) {
    return framed(app, job_id, [&]() -> Result<Json> {
        if (request.sources.size() < 2) return fail(std::string(kTooFewSources));
        std::vector<fs::path> resolved;
        std::vector<std::string> args = kStart;
        std::string filter;
        for (const auto& source : request.sources) {
            fs::path path = TRY(resolve_source(app.paths(), source));
            std::string input = TRY(stt::media_input_argument(path.string()));
            filter += fmt::format("[{}:a:0]", resolved.size());
            resolved.push_back(std::move(path));
            args.insert(args.end(), {"-i", std::move(input)});
        }
        filter += fmt::format("concat=n={}:v=0:a=1[merged]", resolved.size());
        const fs::path output = TRY(output_path(app.paths(), request.out_name, "merged"));
        args = joined({args, {"-filter_complex", filter, "-map", "[merged]"}, kEncoding, {output_argument(output)}});
        TRY(run_ffmpeg(app, job_id, args, output));
        std::uint64_t total_ms = 0;
        for (const auto& path : resolved) total_ms += probe_duration_ms(app.paths(), path).value_or(0);
        return store(app.paths(), "", false, output, total_ms);
    });
}

}  // namespace quarn::audio_editor
