#pragma once
// The audio contract's file layer: WAV tracks with the canonical 44-byte header, written on the
// recording's timeline (milliseconds since capture started, pauses left out) and put right after a
// crash, and tracks.json, the manifest that says what a capture left on disk.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/fd.h"
#include "core/result.h"

namespace quarn::audio {

namespace fs = std::filesystem;

// ---- WAV tracks ----

enum class SampleFormat { Int, Float };

// "int" or "float".
std::string_view sample_format_text(SampleFormat format);

struct WavSpec {
    SampleFormat sample_format = SampleFormat::Int;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 16;

    bool operator==(const WavSpec&) const = default;
};

// What a WAV file's header says. data_length is what a reader may use: the declared size when the
// file holds it, else everything after data_offset (a size of 0 left by a crash reads that way).
struct WavInfo {
    SampleFormat sample_format = SampleFormat::Int;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t data_length = 0;
    std::uint64_t declared_data_length = 0;
};

// A track being written by one or more threads. Samples are 16-bit, interleaved by channel, and
// land at their place on the recording's timeline: a gap is filled with silence and nothing
// already written is ever overwritten. The header says "0 bytes" until finish() (or a repair)
// rewrites it from the file length; at most 128 KiB or 2 s of audio wait between flushes to disk.
class WavTrackWriter {
public:
    // Creates the missing folders and the file (emptying an existing one) with a header of data
    // size 0. Only 16-bit integer specs can be written.
    static Result<std::shared_ptr<WavTrackWriter>> create(fs::path path, WavSpec spec);

    ~WavTrackWriter();
    WavTrackWriter(const WavTrackWriter&) = delete;
    WavTrackWriter& operator=(const WavTrackWriter&) = delete;

    // Places the first frame at floor(position_ms * sample_rate / 1000); a position behind the
    // data already written appends right after it. After finish() it does nothing.
    Result<void> append(std::uint64_t position_ms, std::span<const std::int16_t> samples);

    // The first call flushes and closes the file; every call rewrites the header from the file
    // length. Returns the frames in the data, padding included.
    Result<std::uint64_t> finish();

    const fs::path& path() const { return m_path; }
    const WavSpec& spec() const { return m_spec; }

private:
    WavTrackWriter(fs::path path, WavSpec spec, core::UniqueFd fd);

    const fs::path m_path;
    const WavSpec m_spec;
    std::mutex m_lock;
    core::UniqueFd m_fd;  // closed once finished
    std::uint64_t m_frames_written = 0;
    std::uint64_t m_bytes_since_sync = 0;
    std::chrono::steady_clock::time_point m_last_sync;
    bool m_finished = false;
};

namespace wav {

inline constexpr std::size_t kHeaderSize = 44;
// The largest size a RIFF or data chunk field can state.
inline constexpr std::uint64_t kMaxChunkSize = 0xFFFFFFFF;

// The canonical header for data_length bytes of data. Both size fields saturate at kMaxChunkSize:
// a track past 4 GiB keeps every byte and states "read to the end of the file".
std::array<std::uint8_t, kHeaderSize> header_bytes(const WavSpec& spec, std::uint64_t data_length);

// Writes the header for the file's current length over its first 44 bytes.
Result<void> rewrite_header(const fs::path& path, const WavSpec& spec);

// Walks the chunks of the first 64 KiB; "not a readable WAV: {path}" when the file is not a PCM or
// float WAV with a "fmt " and a "data" chunk there.
Result<WavInfo> read_header(const fs::path& path);

// Rewrites the header of an integer PCM track whose data starts at 44 and whose declared size
// disagrees with the file; true when it did.
Result<bool> repair_header(const fs::path& path);

// Rebuilds a header that never reached the disk (44 zero bytes); true when it did.
Result<bool> repair_zeroed_header(const fs::path& path, const WavSpec& spec);

// The format fixed by a track's file name (mic.wav, system.wav, mic_processed.wav, mic_raw.wav,
// system_raw.wav, master.wav); master.wav is stereo when a sibling track lies in folder.
std::optional<WavSpec> spec_for_track_file(std::string_view file_name, const fs::path& folder);

}  // namespace wav

// ---- Track manifest (tracks.json) ----

enum class TrackRole { Mic, System };

// "mic" or "system".
std::string_view track_role_text(TrackRole role);

struct TrackEntry {
    std::string id;
    std::string file;
    TrackRole role = TrackRole::Mic;
    bool processed = false;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::optional<std::uint16_t> bits_per_sample;
    std::optional<std::string> sample_format;

    bool operator==(const TrackEntry&) const = default;
};

struct GapRecord {
    std::string track;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string reason;

    bool operator==(const GapRecord&) const = default;
};

struct DeviceInfo {
    std::string endpoint_id;
    std::string name;
    bool raw_mode = false;
    bool as_requested = true;

    bool operator==(const DeviceInfo&) const = default;
};

struct Devices {
    std::optional<DeviceInfo> mic;
    std::optional<DeviceInfo> system;

    bool operator==(const Devices&) const = default;
};

using Interval = std::array<std::uint64_t, 2>;

struct TrackManifest {
    std::uint32_t version = 1;
    std::string engine;
    std::uint32_t sample_rate = 48000;
    std::vector<TrackEntry> tracks;
    std::vector<Interval> degraded_intervals_ms;
    std::optional<std::string> session_id;
    std::optional<std::string> created_at;
    std::optional<Devices> devices;
    std::vector<GapRecord> gaps;

    bool operator==(const TrackManifest&) const = default;
};

// Which tracks a capture writes: from its sources and the echo-cancellation choice.
enum class TrackLayout { EchoGate, BothSources, MicOnly, SystemOnly };

// The manifest at capture start: version 1, 48 kHz, the layout's tracks, an empty devices object,
// sessionId the session folder's name.
TrackManifest seed_track_manifest(TrackLayout layout, const fs::path& session_dir, std::string created_at);

// Records a gap, extending the last record instead when it is on the same track and reaches start.
// Returns the diagnostic "gap on {}: {}..{}ms ({})" for the engine's owner, none when start >= end.
std::optional<std::string> add_gap(TrackManifest& manifest, std::string_view track, std::uint64_t start_ms,
                                   std::uint64_t end_ms, std::string_view reason);

// Adds degraded intervals in order; each extends the last interval when it reaches its start.
void add_degraded_intervals(TrackManifest& manifest, std::span<const Interval> intervals);

// The file form: two-space pretty JSON in declared key order, no trailing newline.
Result<std::string> serialize_track_manifest(const TrackManifest& manifest);

// Writes the file atomically: readers see the old file or the whole new one.
Result<void> write_track_manifest(const fs::path& path, const TrackManifest& manifest);

// Parses tracks.json text strictly; errors end in " at line {} column {}".
Result<TrackManifest> parse_track_manifest(std::string_view text);

Result<TrackManifest> read_track_manifest(const fs::path& path);

// The generic JSON value (keys sorted) that transcription records keep as trackManifest.
nlohmann::json track_manifest_to_json(const TrackManifest& manifest);

}  // namespace quarn::audio
