#pragma once
// What every offline engine shares: the engine interface and table, the offline runtime folder and
// its readiness, finding a sidecar program, run folders, converting audio for an engine, the
// reasons of failed children, transcript segments and their order, and speakers from voice
// embeddings. The engines' configuration types are in stt/provider_config.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "platform/child_process.h"
#include "stt/provider_config.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::stt {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// "v" followed by the application's version: each version has a runtime of its own.
std::string runtime_version_tag();
// <data>/stt-runtimes/<tag>/linux-x86_64; empty when the data folder cannot be had. Not created.
fs::path runtime_dir(const platform::Paths& paths, std::string_view tag);
// True when every program of the runtime archive (whisper-cli, vibeasr, ffmpeg, ffprobe) is a
// non-empty regular file in dir (not a folder, not a link).
bool runtime_files_present(const fs::path& dir);
// runtime_files_present of dir, or of the source tree's development runtime.
bool runtime_ready(const fs::path& dir);

// Segment id to the voice embedding of its stretch of audio.
using SegmentEmbeddings = std::unordered_map<std::string, std::vector<double>>;

// The speaker model, as the layer that runs it offers it to the engines.
class SpeakerEmbedder {
public:
    virtual ~SpeakerEmbedder() = default;
    // Whether the model is installed; the model lookup's error text when that fails.
    virtual Result<bool> model_installed() const = 0;
    // The embedding of each referenced stretch ({id, startMs, endMs}) of the audio file.
    virtual Result<SegmentEmbeddings> embed(const std::string& audio_path, const std::vector<Json>& references,
                                            std::stop_token stop) const = 0;
};

// What an engine is asked to transcribe; each engine reads the members it needs.
struct SttRequest {
    std::optional<std::uint64_t> expected_speakers{};
    ProviderConfig provider_config{};
    std::string audio_path{};
    fs::path model_dir{};
    std::string hotword_text{};  // may be empty
    std::optional<std::string> prior_context{};
    std::optional<std::string> language{};
    std::stop_token stop{};  // cancelling ends the running child with its process group
    const SpeakerEmbedder* speaker_embedder = nullptr;  // none: no speaker model here
};

struct SttOutput {
    std::string text;
    std::vector<Json> segments;  // transcript segment objects
};

// One stateless instance per engine serves every caller; transcribe blocks while its children run.
class SttEngine {
public:
    virtual ~SttEngine() = default;
    virtual std::string_view name() const = 0;
    virtual Result<SttOutput> transcribe(const platform::Paths& paths, const SttRequest& request) const = 0;
};

// The engine of a configuration's variant: funasr, whisper, vibeasr, and the mlx, qwen3, moss and
// whisperx engines that refuse on this platform.
const SttEngine& engine_for(const ProviderConfig& config);
const SttEngine& whisper_engine();
const SttEngine& vibevoice_engine();

// The sidecar's "-l": one of its 14 languages by the code before "_" or "-", any case; else "auto".
std::string whisper_language(const std::optional<std::string>& language);
// The segments of whisper's JSON: the first array of transcription, segments, result, normalised.
std::vector<Json> whisper_segments(const Json& output);
// vibeasr's standard output without its markers and "[ERROR]" lines, lines joined by one blank.
std::string vibevoice_transcript(std::string_view stdout_bytes);

// The file a sidecar's program is installed as: "whisper-cli" for "whisper", else the name itself.
std::string_view sidecar_file_name(std::string_view name);
// A sidecar program ("whisper", "vibeasr", "ffmpeg", "ffprobe"): its executable file in the current
// version's runtime folder, else the program of that file name on PATH. Read from disk on every
// call, so a program installed meanwhile is found.
Result<fs::path> resolve_sidecar(const platform::Paths& paths, std::string_view name);
// How many threads a sidecar gets: the machine's, at most 8 (4 when unknown), in decimal.
std::string thread_count();

// A new folder "quarn-stt-<uuid>" in the system's temporary folder, readable by the user alone,
// for one engine run.
Result<fs::path> create_run_dir();
// Removes its run folder with everything in it when it goes; a removal that fails is ignored.
class RunDirGuard {
public:
    explicit RunDirGuard(fs::path dir) : m_dir(std::move(dir)) {}
    ~RunDirGuard();
    RunDirGuard(const RunDirGuard&) = delete;
    RunDirGuard& operator=(const RunDirGuard&) = delete;
    const fs::path& path() const { return m_dir; }

private:
    fs::path m_dir;
};

// An input audio path as ffmpeg and ffprobe get it: "file:" and the absolute path of an existing
// local regular file, so that no name is ever read as an option, a protocol or a URL.
Result<std::string> media_input_argument(std::string_view path);
// The audio's length in seconds as ffprobe prints it; none when it cannot be run, fails, outlasts
// its time limit or prints no number.
std::optional<double> probe_media_seconds(const platform::Paths& paths, std::string_view path,
                                          std::stop_token stop = {});
// The audio's length from ffprobe, rounded to milliseconds; none when it tells no positive length.
std::optional<std::int64_t> probe_media_duration_ms(const platform::Paths& paths, std::string_view path,
                                                    std::stop_token stop = {});
// How long a child working through audio of that length may run (none: the length is unknown).
std::chrono::milliseconds child_time_limit(std::optional<std::int64_t> audio_ms);
// How a sidecar runs on a converted 16-bit mono WAV of wav_bytes at rate_hz: standard error kept
// from its end, where the reason is; a time limit from the audio's length; its group ended on stop.
platform::ChildRunOptions sidecar_run_options(std::uintmax_t wav_bytes, unsigned rate_hz, std::stop_token stop);
// "已取消" or "超时" for a child that was ended; none for one that exited by itself.
std::optional<std::string_view> interruption_reason(platform::ChildEnd ended);
// Converts source into a 16-bit mono PCM WAV at rate_hz with ffmpeg, written to destination.
Result<void> convert_to_pcm_wav(const platform::Paths& paths, std::string_view source, const fs::path& destination,
                                unsigned rate_hz, std::stop_token stop = {});
// The last meaningful lines of ffmpeg's standard error, progress lines left out.
std::string ffmpeg_failure_reason(std::string_view stderr_bytes);
// The last error lines of a sidecar's standard error, else its last lines that are neither timings
// nor echoed transcript.
std::string sidecar_error_reason(std::string_view stderr_bytes);
// The bytes when they are well-formed UTF-8.
std::optional<std::string> bytes_as_utf8(std::string_view bytes);

// A JSON integer that fits a signed 64-bit number; none for anything else, floats included.
std::optional<std::int64_t> json_int64(const Json& value);
// A time of an engine's segment in milliseconds: offsets/<offsets_key>, else <ms_key> (integers
// only), else <seconds_key> (any number, truncated toward zero and clamped).
std::optional<std::int64_t> segment_time_ms(const Json& segment, std::string_view offsets_key,
                                            std::string_view ms_key, std::string_view seconds_key);
// The transcript segment of the position-th (from 0) element of an engine's segment array: id
// "seg-<position+1>", trimmed text, times, and the engine's speaker text or nulls; none without text.
std::optional<Json> normalize_segment(std::size_t position, const Json& value);

// Segment order: startMs read as a signed 64-bit integer (absent, fractional or out of range is 0),
// then a "mic" segment before any other on equal starts.
bool compare_segments_by_start(const Json& left, const Json& right);
// Stable, so segments that compare equal keep their order.
void sort_segments_by_start(std::vector<Json>& segments);

// ---- Speakers ----
// {id, startMs, endMs} of a segment with an id and integer times, start before end.
std::optional<Json> timed_reference(const Json& segment);
// Over the first min(lengths) components; 0 without any, or when either is all zeros.
double cosine_similarity(std::span<const double> left, std::span<const double> right);
// Speaker 1 on every object segment, rawSpeaker the text "0".
void assign_single_speaker(std::vector<Json>& segments);
struct SpeakerLabelling {
    std::size_t speakers = 0;      // clusters opened, before folding to the expected count
    std::size_t participants = 0;  // segments long enough and with an embedding
};
// Numbers the speakers of segments with a text id by one pass of clustering over their embeddings;
// voices beyond a positive expected count become speaker 1.
SpeakerLabelling label_speakers(std::vector<Json>& segments, const SegmentEmbeddings& embeddings,
                                std::optional<std::uint64_t> expected_speakers);
// Speakers by voice on the source audio. No model (or no embedder): segments unchanged; a failed
// extraction: one speaker. Only the model lookup's error fails.
Result<void> diarize_segments(const SpeakerEmbedder* embedder, const std::string& audio_path,
                              std::vector<Json>& segments, std::optional<std::uint64_t> expected_speakers,
                              std::stop_token stop);

}  // namespace quarn::stt
