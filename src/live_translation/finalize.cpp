// Finalising a stopped (or recovered) session's folder: headers put right, the playback WAV (a
// copy of one track or the microphone and system tracks mixed), transcript.json, timeline.jsonl
// and the local:live: record of local-transcriptions.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/fd.h"
#include "core/text.h"
#include "live_translation/session_lifecycle.h"
#include "local_transcription/local_transcription.h"
#include "logging/logging.h"
#include "store/store.h"

namespace quarn::live_translation {
namespace {

// Finalises a stopped or recovered session's folder. Track headers are repaired first, then one
// playback WAV is written: master.wav copied when it probes, otherwise the microphone and system
// tracks mixed when both are 16-bit integer of one format, or one of them copied. The session's
// segments are sorted and written as transcript.json and timeline.jsonl, and a record under
// local:live:<session id> is upserted into the transcriptions collection. The result returned
// carries the paths, duration, segments, track manifest and AEC state for result_record to answer
// with.
constexpr std::string_view kLog = "live_translation";
// Copies stream through an 8 KiB buffer.
constexpr std::size_t kCopyBuffer = 8 * 1024;
// Mixing reads about 64 KiB per track per step, rounded down to whole frames.
constexpr std::size_t kMixChunk = 64 * 1024;
constexpr std::string_view kRecordPrefix = "local:live:";

struct TrackProbe {
    fs::path path;
    audio::WavInfo info;
    // Bytes per frame, with zero channels treated as one; 16-bit stereo, for example, gives 4.
    std::uint64_t frame_size() const {
        return static_cast<std::uint64_t>(info.bits_per_sample / 8) * std::max<std::uint16_t>(info.channels, 1);
    }
    audio::WavSpec spec() const { return {info.sample_format, info.sample_rate, info.channels, info.bits_per_sample}; }
    std::uint64_t duration_ms() const {
        // Below 8 bits frame_size would be 0, so the duration is taken as 0 rather than dividing
        // by it.
        if (info.bits_per_sample < 8) return 0;
        const std::uint64_t frames = info.data_length / frame_size();
        // Example: 16 kHz 16-bit mono with 32000 data bytes gives 16000 frames, which is 1000 ms;
        // the multiplication saturates instead of overflowing.
        const std::uint64_t scaled = frames > UINT64_MAX / 1000 ? UINT64_MAX : frames * 1000;
        return scaled / std::max<std::uint32_t>(info.sample_rate, 1);
    }
};

// A track whose header reads and whose data holds at least one whole frame.
std::optional<TrackProbe> probe_track(const fs::path& path) {
    auto info = audio::wav::read_header(path);
    // A track with under 8 bits per sample, or with less data than one frame, gives no probe.
    if (!info || info->bits_per_sample < 8) return std::nullopt;
    TrackProbe probe{path, *info};
    if (info->data_length < probe.frame_size()) return std::nullopt;
    return probe;
}

bool file_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// A track's data, read from its data offset in pieces and no further than its data length.
class TrackReader {
public:
    static Result<TrackReader> open(const TrackProbe& probe) {
        core::UniqueFd fd(::open(probe.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return fail(last_os_error_text());
        return TrackReader(std::move(fd), probe.info.data_offset, probe.info.data_length);
    }

    // Fills `buffer` up to its size or the data's end; the count read.
    Result<std::size_t> read(std::span<char> buffer) {
        std::size_t filled = 0;
        // pread at a tracked offset reads from data_offset without seeking; EINTR is retried, and
        // a short read just loops.
        while (filled < buffer.size() && m_remaining > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - filled, m_remaining));
            const ssize_t got = ::pread(m_fd.get(), buffer.data() + filled, want, static_cast<off_t>(m_offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                return fail(last_os_error_text());
            }
            if (got == 0) {
                m_remaining = 0;  // the file ends before its header said
                break;
            }
            filled += static_cast<std::size_t>(got);
            m_offset += static_cast<std::uint64_t>(got);
            m_remaining -= static_cast<std::uint64_t>(got);
        }
        return filled;
    }

private:
    TrackReader(core::UniqueFd fd, std::uint64_t offset, std::uint64_t remaining)
        : m_fd(std::move(fd)), m_offset(offset), m_remaining(remaining) {}
    core::UniqueFd m_fd;
    std::uint64_t m_offset;
    std::uint64_t m_remaining;
};

// The playback file: created empty, its header stating `frames` frames of `spec`, which is the
// format of the samples that follow.
Result<core::UniqueFd> create_playback(const fs::path& target, const audio::WavSpec& spec, std::uint64_t frames) {
    core::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return fail(last_os_error_text());
    // The size check comes before the multiplication, so frames * frame_bytes cannot exceed the
    // WAV chunk limit.
    const std::uint64_t frame_bytes = static_cast<std::uint64_t>(spec.channels) * spec.bits_per_sample / 8;
    if (frame_bytes != 0 && frames > audio::wav::kMaxChunkSize / frame_bytes) return fail("recording is too large for WAV");
    const auto header = audio::wav::header_bytes(spec, frames * frame_bytes);
    TRY(core::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(header.data()), header.size())));
    return fd;
}

Result<void> copy_track(const TrackProbe& source, const fs::path& target) {
    auto reader = TRY(TrackReader::open(source));
    // The header states the whole frames of the source's data length.
    auto out = TRY(create_playback(target, source.spec(), source.info.data_length / source.frame_size()));
    std::vector<char> buffer(kCopyBuffer);
    for (;;) {
        const std::size_t got = TRY(reader.read(buffer));
        if (got == 0) break;
        TRY(core::write_all(out.get(), std::string_view(buffer.data(), got)));
    }
    // The close result is returned, so an error on close fails the copy.
    return out.close();
}

std::int16_t sample_at(const std::vector<char>& buffer, std::size_t at) {
    // Reads one little-endian 16-bit sample at a byte offset.
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(buffer[at]) | static_cast<std::uint8_t>(buffer[at + 1]) << 8);
}

// Two 16-bit tracks of one format summed sample by sample, saturating; the shorter one goes on
// as silence.
Result<void> mix_tracks(const TrackProbe& mic, const TrackProbe& system, const fs::path& target) {
    const std::uint64_t frame = mic.frame_size();
    // The mic's frame size serves both tracks, which is sound because the caller mixes only tracks
    // with equal specs.
    const std::uint64_t frames = std::max(mic.info.data_length / frame, system.info.data_length / frame);
    auto mic_reader = TRY(TrackReader::open(mic));
    auto system_reader = TRY(TrackReader::open(system));
    auto out = TRY(create_playback(target, mic.spec(), frames));
    // The chunk is a whole number of frames and at least one; with 4-byte frames it is 65536
    // bytes.
    const std::size_t chunk = static_cast<std::size_t>(frame * std::max<std::uint64_t>(1, kMixChunk / frame));
    std::vector<char> a(chunk), b(chunk);
    std::string mixed;
    mixed.reserve(chunk);
    for (;;) {
        const std::size_t got_a = TRY(mic_reader.read(a));
        const std::size_t got_b = TRY(system_reader.read(b));
        // The loop ends once neither track yields a whole 16-bit sample.
        if (std::max(got_a, got_b) < 2) break;
        mixed.clear();
        for (std::size_t i = 0; i < std::max(got_a, got_b) / 2; ++i) {
            // A track contributes a sample only when both of its bytes were read; past its end it
            // counts as 0.
            int sum = 2 * i + 1 < got_a ? sample_at(a, 2 * i) : 0;
            if (2 * i + 1 < got_b) sum += sample_at(b, 2 * i);
            // The sum saturates; for example, 30000 + 10000 becomes 32767.
            const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(sum, -32768, 32767)));
            mixed.push_back(static_cast<char>(value & 0xFF));
            mixed.push_back(static_cast<char>(value >> 8));
        }
        TRY(core::write_all(out.get(), mixed));
    }
    return out.close();
}

std::string local_time_name() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // The playback name is the local time as year, month, day, underscore, then hour, minute and
    // second, plus .wav.
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return std::string(text) + ".wav";
}

// Paths are converted lossily, so a non-UTF-8 name still yields text.
std::string path_text(const fs::path& path) { return core::to_utf8_lossy(path.native()); }

Result<std::string> pretty(const ValueJson& value) {
    try {
        // Invalid UTF-8 is replaced rather than thrown on; any other exception becomes an error
        // result.
        return value.dump(2, ' ', false, ValueJson::error_handler_t::replace);
    } catch (const std::exception& failure) {
        return fail(std::string(failure.what()));
    }
}

}  // namespace

std::string live_record_id(std::string_view session_id) { return fmt::format("{}{}", kRecordPrefix, session_id); }

std::pair<std::string, std::string> engine_ids_for_provider(const std::optional<std::string>& provider) {
    // A session without a provider id gets the same engine and model ids as the backend providers.
    if (!provider || *provider == "quarn_backend" || *provider == "ilivedata_direct") return {"ilivedata_rtvt", "ilivedata-rtvt"};
    if (*provider == "qwen") return {"qwen_livetranslate", "qwen-livetranslate"};
    if (*provider == "dashscope") return {"dashscope_realtime", "dashscope-realtime"};
    if (*provider == "volc") return {"volc_ast", "volc-ast"};
    if (*provider == "tencent") return {"tencent_asr", "tencent-asr"};
    // An unknown provider id is used as both the engine and the model id.
    return {*provider, *provider};
}

void repair_track_headers(const fs::path& folder) {
    // Each known track name is checked; files that do not exist are skipped.
    for (std::string_view name : {"master.wav", "mic.wav", "mic_processed.wav", "system.wav", "mic_raw.wav", "system_raw.wav"}) {
        const fs::path path = folder / name;
        if (!file_exists(path)) continue;
        if (auto spec = audio::wav::spec_for_track_file(name, folder)) {
            // For names with a known spec, a zeroed header is rebuilt first; if that rebuilt it,
            // the general repair is skipped.
            if (auto rebuilt = audio::wav::repair_zeroed_header(path, *spec); rebuilt && *rebuilt) {
                logging::warn(kLog, "rebuilt zeroed WAV header: {}", path_text(path));
                continue;
            }
        }
        auto repaired = audio::wav::repair_header(path);
        // A failed repair is only logged at debug level and never stops finalising.
        if (!repaired)
            logging::debug(kLog, "no WAV header to repair at {}: {}", path_text(path), repaired.error());
        else if (*repaired)
            logging::warn(kLog, "repaired WAV header: {}", path_text(path));
    }
}

Result<void> write_playback_file(const fs::path& folder, const fs::path& target) {
    // master.wav wins whenever its header reads and it holds a frame; otherwise the separate
    // tracks are used.
    if (file_exists(folder / "master.wav"))
        if (auto master = probe_track(folder / "master.wav")) return copy_track(*master, target);
    // The processed microphone track is preferred over mic.wav when it exists.
    const fs::path mic_path = file_exists(folder / "mic_processed.wav") ? folder / "mic_processed.wav" : folder / "mic.wav";
    std::optional<TrackProbe> mic = file_exists(mic_path) ? probe_track(mic_path) : std::nullopt;
    std::optional<TrackProbe> system = file_exists(folder / "system.wav") ? probe_track(folder / "system.wav") : std::nullopt;
    if (!mic && !system) return fail("no captured audio was written");
    // With only one usable track, it is copied as it is.
    if (!mic || !system) return copy_track(mic ? *mic : *system, target);
    if (mic->spec() != system->spec()) {
        // The longer track by duration is kept; on a tie the microphone track wins.
        const TrackProbe& kept = system->duration_ms() > mic->duration_ms() ? *system : *mic;
        logging::warn(kLog, "playback tracks disagree on format, keeping the longer one: {}", path_text(kept.path));
        return copy_track(kept, target);
    }
    // Only 16-bit integer tracks are mixed; other matching formats fall back to copying the
    // microphone track.
    if (mic->info.bits_per_sample == 16 && mic->info.sample_format == audio::SampleFormat::Int)
        return mix_tracks(*mic, *system, target);
    return copy_track(*mic, target);
}

std::uint64_t longest_track_duration_ms(const fs::path& folder) {
    std::uint64_t longest = 0;
    for (std::string_view name : {"master.wav", "mic_processed.wav", "mic.wav", "system.wav"})
        if (auto probe = probe_track(folder / name)) longest = std::max(longest, probe->duration_ms());
    return longest;
}

OrderedJson result_record(const LiveSessionResult& result) {
    OrderedJson segments = OrderedJson::array();
    for (const auto& segment : result.segments) segments.push_back(segment_record(segment));
    OrderedJson record{{"sessionId", result.session_id},
                       {"recordId", result.record_id},
                       {"startedAt", result.started_at},
                       {"playbackPath", result.playback_path},
                       {"playbackUrl", result.playback_url},
                       {"transcriptPath", result.transcript_path},
                       {"durationMs", result.duration_ms},
                       {"segments", std::move(segments)},
                       {"autoStoppedSilence", result.auto_stopped_silence}};
    if (result.tracks)
        if (auto text = audio::serialize_track_manifest(*result.tracks)) record["tracks"] = OrderedJson::parse(*text);
    // aecDegraded is written only when true, never as false.
    if (result.aec_degraded) record["aecDegraded"] = true;
    return record;
}

ValueJson result_value(const LiveSessionResult& result) { return ValueJson(result_record(result)); }

Result<LiveSessionResult> finalize_session(const platform::Paths& paths, LiveSession& session) {
    const fs::path& folder = session.folder();
    // Headers are repaired before anything probes the tracks, so their data lengths can be read.
    repair_track_headers(folder);
    const fs::path playback = folder / local_time_name();
    TRY(write_playback_file(folder, playback));

    std::optional<audio::TrackManifest> manifest;
    // The manifest is read only for dual-channel sessions; a manifest that cannot be read leaves
    // it unset.
    if (session.dual_channel())
        if (auto read = audio::read_track_manifest(folder / "tracks.json")) manifest = std::move(*read);
    // AEC counts as degraded when the manifest lists degraded intervals or names "none" as its
    // engine.
    const bool aec_degraded = manifest && (!manifest->degraded_intervals_ms.empty() || manifest->engine == "none");

    std::vector<LiveSegment> segments = session.segments();
    sort_live_segments(segments);
    // The duration comes from the latest routed audio end, not from the track files' lengths.
    const std::uint64_t duration_ms = session.latest_audio_end_ms();

    ValueJson segment_values = ValueJson::array();
    for (const auto& segment : segments) segment_values.push_back(segment_value(segment));
    const ValueJson transcript{{"durationMs", duration_ms},
                               {"segments", std::move(segment_values)},
                               {"sessionId", session.session_id()},
                               {"sourceLanguage", session.source_language()},
                               {"targetLanguage", session.target_language()}};
    const fs::path transcript_path = folder / "transcript.json";
    // transcript.json is written atomically, indented by two spaces.
    TRY(local_store::write_atomic(transcript_path, TRY(pretty(transcript))));

    std::string timeline;
    for (const auto& segment : segments) {
        // timeline.jsonl holds one compact JSON line per sorted segment.
        timeline += segment_record(segment).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        timeline += '\n';
    }
    TRY(local_store::write_atomic(folder / "timeline.jsonl", timeline));

    const std::string text = transcript_text(segments);
    const std::string record_id = live_record_id(session.session_id());
    const std::string now = local_store::now_timestamp();
    const std::string source_language = session.source_language();
    const std::string target_language = session.target_language();
    const auto [engine, model_id] = engine_ids_for_provider(session.provider_id());
    // A blank transcript marks the record as recorded rather than completed.
    const std::string status = core::is_blank_text(text) ? "recorded" : "completed";
    const std::string title = session.title().empty() ? std::string("实时翻译") : session.title();
    ValueJson record{{"id", record_id},
                     {"title", title},
                     {"sourcePath", path_text(playback)},
                     {"createdAt", session.started_at()},
                     {"updatedAt", now},
                     {"startedAt", session.started_at()},
                     {"completedAt", now},
                     {"transcriptText", text},
                     {"status", status},
                     {"progressPhase", status},
                     {"durationMs", duration_ms},
                     {"engine", engine},
                     {"modelId", model_id},
                     {"language", source_language},
                     {"targetLanguage", target_language},
                     {"liveSessionId", session.session_id()},
                     {"syncStatus", "pending"},
                     {"segments", record_segments(segments, source_language, target_language)},
                     {"trackManifest", manifest ? audio::track_manifest_to_json(*manifest) : ValueJson(nullptr)}};
    // The record id depends only on the session id, so finalising the same session again targets
    // the same record.
    TRY(local_store::upsert_record(paths, local_transcription::kTranscriptionsCollection, std::move(record)));

    LiveSessionResult result;
    result.session_id = session.session_id();
    result.record_id = record_id;
    result.started_at = session.started_at();
    result.playback_path = path_text(playback);
    result.playback_url = local_transcription::local_media_url(record_id);
    result.transcript_path = path_text(transcript_path);
    result.duration_ms = duration_ms;
    result.segments = std::move(segments);
    // Read atomically, since the capture side may set this flag.
    result.auto_stopped_silence = session.auto_stopped_silence.load();
    result.tracks = std::move(manifest);
    result.aec_degraded = aec_degraded;
    return result;
}

}  // namespace quarn::live_translation
