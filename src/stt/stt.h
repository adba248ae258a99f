#pragma once
// What every offline engine shares: the engine interface, the offline runtime folder and its
// readiness, finding a sidecar program, converting audio for an engine, and the order of transcript
// segments. The engines' configuration types are in stt/provider_config.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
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
// True when every program and library of the runtime is a non-empty regular file in dir (not a
// folder, not a link).
bool runtime_files_present(const fs::path& dir);
// runtime_files_present of dir, or of the source tree's development runtime.
bool runtime_ready(const fs::path& dir);

// What an engine is asked to transcribe; each engine reads the members it needs.
struct SttRequest {
    std::optional<std::uint64_t> expected_speakers;
    ProviderConfig provider_config;
    std::string audio_path;
    fs::path model_dir;
    std::string hotword_text;  // may be empty
    std::optional<std::string> prior_context;
    std::optional<std::string> language;
    std::stop_token stop;  // cancelling ends the running child with its process group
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

// A sidecar program ("whisper", "vibeasr", "ffmpeg", "ffprobe"): the executable in the current
// version's runtime folder when that runtime is ready, else the program of that name on PATH.
// Read from disk on every call, so a runtime installed meanwhile is found.
Result<fs::path> resolve_sidecar(const platform::Paths& paths, std::string_view name);
// How many threads a sidecar gets: the machine's, at most 8 (4 when unknown), in decimal.
std::string thread_count();

// An input audio path as ffmpeg and ffprobe get it: "file:" and the absolute path of an existing
// local regular file, so that no name is ever read as an option, a protocol or a URL.
Result<std::string> media_input_argument(std::string_view path);
// The audio's length from ffprobe; none when it cannot be run or tells no positive length.
std::optional<std::int64_t> probe_media_duration_ms(const platform::Paths& paths, std::string_view path,
                                                    std::stop_token stop = {});
// How long a child working through audio of that length may run (none: the length is unknown).
std::chrono::milliseconds child_time_limit(std::optional<std::int64_t> audio_ms);
// Converts source into a 16-bit mono PCM WAV at rate_hz with ffmpeg, written to destination.
Result<void> convert_to_pcm_wav(const platform::Paths& paths, std::string_view source, const fs::path& destination,
                                unsigned rate_hz, std::stop_token stop = {});
// The last meaningful lines of ffmpeg's standard error, progress lines left out.
std::string ffmpeg_failure_reason(std::string_view stderr_bytes);

// Segment order: startMs read as a signed 64-bit integer (absent, fractional or out of range is 0),
// then a "mic" segment before any other on equal starts.
bool compare_segments_by_start(const Json& left, const Json& right);
// Stable, so segments that compare equal keep their order.
void sort_segments_by_start(std::vector<Json>& segments);

}  // namespace quarn::stt
