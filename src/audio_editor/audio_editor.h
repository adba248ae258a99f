#pragma once
// The audio editor: ffmpeg jobs that trim, merge, remove silence from and enhance recordings, one at
// a time in the whole process, reported as `audio-editor-progress` events, cancellable, and stored
// as new transcription records or in place of a record's audio.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "host/host.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::audio_editor {

namespace fs = std::filesystem;
using Json = host::Json;

inline constexpr std::string_view kProgressEvent = "audio-editor-progress";
// The internal error of a cancelled job; the commands answer "已取消" for it.
inline constexpr std::string_view kCancelled = "cancelled";

// ---- Jobs: the process-wide slot, progress and cancellation ----

// Sends `audio-editor-progress` {jobId, phase, detail} to every window.
void emit_progress(const host::AppHandle& app, std::uint32_t job_id, std::string_view phase,
                   std::optional<std::string_view> detail);

// A job's body on the blocking pool, given its id.
using Job = std::function<Result<Json>(std::uint32_t job_id)>;
// Takes the slot (or answers "已有音频处理任务在进行中" at once), clears the cancel request, draws
// the next job id and runs the job on the blocking pool; frees the slot when the job has ended,
// then answers its value, "cancelled" becoming "已取消".
void run_exclusive(const host::AppHandle& app, Job job, std::function<void(Result<Json>)> done);
// Asks the running job to stop: its ffmpeg is ended at once. Nothing happens without a job.
void cancel_job();

// {"ffmpegAvailable": whether ffmpeg is found now}.
Json runtime_status(const platform::Paths& paths);
// Installs the offline runtime unless ffmpeg is found; blocking.
Result<void> ensure_runtime_job(const host::AppHandle& app);

// ---- The ffmpeg runner ----

// What the runner keeps of ffmpeg's standard error: the last 12 non-blank lines, each cut to 200
// characters, a line being bytes up to a line feed or a carriage return (at most 800 kept).
class StderrTail {
public:
    void feed(std::string_view bytes);
    // Ends the line being read (a last line without a line end counts) and hands the tail over.
    std::vector<std::string> finish();

private:
    void end_line();
    std::string m_line;
    std::vector<std::string> m_lines;
};

// "FFmpeg 处理音频失败", with the tail's last 400 characters joined by " | " when there is one.
std::string ffmpeg_failure_text(const std::vector<std::string>& tail);

// Runs ffmpeg with `args` to its end, sending "processing" every 200 ms, ending it when the job is
// cancelled; on failure or cancellation `output` is removed. Blocking.
Result<void> run_ffmpeg(const host::AppHandle& app, std::uint32_t job_id, const std::vector<std::string>& args,
                        const fs::path& output);

// ---- Sources and results ----

// A source text beginning with "local:" names a transcription record, anything else a file path;
// the answer is the audio file's canonical path.
Result<fs::path> resolve_source(const platform::Paths& paths, std::string_view source);
// The audio-edits media folder, created.
Result<fs::path> edits_dir(const platform::Paths& paths);
// "<base>-<32 hex digits>.m4a" in the audio-edits folder; the base from a usable out_name, else
// "audio-edit-<suffix>".
Result<fs::path> output_path(const platform::Paths& paths, const std::optional<std::string>& out_name,
                             std::string_view suffix);
// ffprobe's duration of the file in whole milliseconds; none when it tells none.
std::optional<std::uint64_t> probe_duration_ms(const platform::Paths& paths, const fs::path& file);
// Appends a finished record for the output to `local-transcriptions` and answers it.
Result<Json> save_as_new_record(const platform::Paths& paths, const fs::path& output,
                                std::optional<std::uint64_t> duration_ms);
// A replace needs a record to replace the audio of: "覆盖原音频仅支持本地录音" for a path.
Result<void> check_replace_source(std::string_view source);
// Points the source record at the output and deletes its old audio when Quarn made that file.
Result<Json> replace_source_audio(const platform::Paths& paths, std::string_view source, const fs::path& output,
                                  std::optional<std::uint64_t> duration_ms);

// ---- The edits ----

// The shortest decimal text that reads back to the same double, never with an exponent.
std::string number_text(double value);
// The silenceremove filter with the defaults and bounds applied.
std::string silence_filter(std::optional<double> threshold_db, std::optional<double> min_silence_sec,
                           std::optional<double> padding_sec);
inline constexpr std::string_view kEnhanceFilter = "highpass=f=80,afftdn=nf=-25,loudnorm=I=-16:TP=-1.5:LRA=11";

// Where a single-source edit's result goes.
struct Target {
    std::optional<std::string> out_name;
    bool overwrite = false;
};
struct TrimRequest {
    std::string source;
    double start_sec = 0;
    double end_sec = 0;
    Target target;
};
struct MergeRequest {
    std::vector<std::string> sources;
    std::optional<std::string> out_name;
};
struct SilenceRequest {
    std::string source;
    std::optional<double> threshold_db, min_silence_sec, padding_sec;
    Target target;
};
struct EnhanceRequest {
    std::string source;
    Target target;
};

// The blocking jobs: each sends "processing" first and "done" or "error" last, and answers the
// stored record.
Result<Json> trim_job(const host::AppHandle& app, std::uint32_t job_id, const TrimRequest& request);
Result<Json> merge_job(const host::AppHandle& app, std::uint32_t job_id, const MergeRequest& request);
Result<Json> remove_silence_job(const host::AppHandle& app, std::uint32_t job_id, const SilenceRequest& request);
Result<Json> enhance_job(const host::AppHandle& app, std::uint32_t job_id, const EnhanceRequest& request);

}  // namespace quarn::audio_editor
