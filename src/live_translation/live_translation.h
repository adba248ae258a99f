#pragma once
// The live session: the process-wide LiveTranslationManager with its one session slot, the shared
// LiveSession record and its LiveStatus snapshot, the LiveSegment list that provider results are
// merged into, and the connection descriptors the front end hands in per audio source.
//
// Locks, outer first: session slot; state; source language; target language; segments. Routes,
// then stream handles, then provider id or target language. The last-voice lock is taken alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"

namespace quarn::host {
class AppHandle;
}
namespace quarn::platform {
class Paths;
}

namespace quarn::live_translation {

namespace fs = std::filesystem;
// Typed written forms (command answers, segments.json) keep their fields in declaration order;
// values (event payloads, transcript.json, stored records) list members by ascending key.
using OrderedJson = nlohmann::ordered_json;
using ValueJson = nlohmann::json;

inline constexpr std::string_view kEventName = "live-translation-event";

// ---- audio sources ----

enum class AudioSource : std::uint8_t { mic = 0, system = 1 };
// "mic" / "system": JSON and event form.
std::string_view source_name(AudioSource source);
// "Mic" / "System": ids and log lines.
std::string_view source_label(AudioSource source);
// "mic" or "system" exactly, or an object whose single key is one of them with null as its value.
Result<void> decode(const json::Value& value, AudioSource& source);

// ---- session ids ----

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", and never "." or "..", so that the
// session's folder always lies directly inside the live recordings folder.
bool is_valid_session_id(std::string_view id);
// The live recordings media folder joined with a valid session id (not created).
Result<fs::path> session_folder(const platform::Paths& paths, std::string_view session_id);

// ---- segments ----

struct LiveSegment {
    std::string id;
    std::string session_id;
    std::uint32_t epoch = 0;
    AudioSource source = AudioSource::mic;
    std::string recognized_text;
    std::string translated_text;
    std::uint64_t start_ms = 0;
    std::optional<std::uint64_t> end_ms;
    bool is_final = false;
    std::optional<std::string> provider_stream_id;
    std::optional<std::string> task_id;
    std::optional<std::string> echo_of;
    std::optional<std::uint32_t> speaker;
    // Never written; recovery sets both for segments read with isFinal.
    bool recognized_final = false;
    bool translated_final = false;

    bool operator==(const LiveSegment&) const = default;
};

// The thirteen written fields in their order (answers, segments.json, timeline lines).
OrderedJson segment_record(const LiveSegment& segment);
// The same members as a value (event payloads, transcript.json).
ValueJson segment_value(const LiveSegment& segment);
// Reads one element of segments.json: the eight required fields, the five optional ones (null is
// none), recognizedFinal and translatedFinal when present; unknown keys skipped.
Result<void> decode(const json::Value& value, LiveSegment& segment);
// Reads a whole segments.json text.
Result<std::vector<LiveSegment>> parse_segments_file(std::string_view text);
// The pretty, ordered form written to segments.json.
std::string segments_file_text(const std::vector<LiveSegment>& segments);

// By startMs, a mic segment before a system one on ties; stable. (Segments held as JSON values
// are ordered by stt::sort_segments_by_start.)
void sort_live_segments(std::vector<LiveSegment>& segments);

// A session folder that recovery lists, from its session.json.
struct RecoverableSession {
    std::string session_id;
    std::string title;
    std::string started_at;
};
// The most recently started first (startedAt compared byte by byte, descending); stable.
void sort_recovery_entries(std::vector<RecoverableSession>& entries);

// The tokens that echo marking compares: pairs of characters for text with CJK, kana or Hangul,
// otherwise lower-cased alphanumeric words longer than one byte.
std::vector<std::string> echo_tokens(std::string_view text);

// What a provider result touched: the one segment of a partial result, or the whole ordered
// list after a final one.
struct SegmentUpdate {
    enum class Kind { single, all };
    Kind kind = Kind::single;
    std::vector<LiveSegment> segments;  // one for single
};

// One recognised or translated result of a provider stream, on the session's timeline.
struct ProviderResult {
    AudioSource source = AudioSource::mic;
    std::uint32_t epoch = 0;
    std::optional<std::string> provider_stream_id;
    std::uint64_t start_ms = 0;
    std::optional<std::uint64_t> end_ms;
    bool recognized = true;
    bool final = false;
    std::optional<std::string> task_id;
    std::optional<std::uint32_t> speaker;
    std::string text;
};

// ---- transcript text ----

// One line per segment: "本机" or "远端", a full-width colon, the trimmed translation and a line
// feed when there is one, then the trimmed recognised text.
std::vector<std::string> transcript_lines(const std::vector<LiveSegment>& segments);
// The lines joined by blank lines.
std::string transcript_text(const std::vector<LiveSegment>& segments);
// Transcript segment objects of the record, with the language pair in force now.
std::vector<ValueJson> record_segments(const std::vector<LiveSegment>& segments, std::string_view source_language,
                                       std::string_view target_language);

// ---- connection descriptors ----

struct ConnectionDescriptor {
    AudioSource source = AudioSource::mic;
    std::string url;
    std::optional<std::string> provider;
    std::optional<std::string> api_key;
    std::optional<std::map<std::string, std::string>> extra;
};
// Object form, or an array of two to five values in field order ("struct ConnectionDescriptor").
Result<void> decode(const json::Value& value, ConnectionDescriptor& descriptor);

// Checks a whole list before anything starts: one connection per source, wss (plain ws only to
// the loopback host), a printable key, a known provider whose own check passes. On success one
// INFO line per descriptor names it, its key shown only by its length.
Result<void> validate_connections(const std::vector<ConnectionDescriptor>& connections);

// ---- the session ----

inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateConnecting = "connecting";
inline constexpr std::string_view kStateRecording = "recording";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateStopping = "stopping";
inline constexpr std::string_view kStateFailed = "failed";

// A session's snapshot, as commands answer it and "state" events carry it.
struct LiveStatus {
    std::string state = std::string(kStateIdle);
    std::optional<std::string> session_id;
    std::uint32_t epoch = 0;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    std::optional<std::string> started_at;
    std::uint64_t elapsed_ms = 0;
    float mic_level = 0;
    float system_level = 0;
    std::vector<LiveSegment> segments;
};
// Members in the order above (command answers).
OrderedJson status_record(const LiveStatus& status);
// Members by name (inside event payloads).
ValueJson status_value(const LiveStatus& status);

// What a session starts with.
struct LiveSessionStart {
    std::string session_id;
    std::string title;  // trimmed by the caller
    std::string source_language;
    std::string target_language;
    std::string started_at;
    std::uint64_t start_unix_ms = 0;
    fs::path folder;
    std::uint32_t epoch = 0;
    bool capture_mic = true;
    bool capture_system = true;
    bool dual_channel = true;
    bool voice_enhancement = false;
};

class StreamControl;
class AudioRouteSender;

// The shared record of one running session. Identity never changes; everything else is behind
// its own lock or is a single atomic value.
class LiveSession {
public:
    using SteadyClock = std::chrono::steady_clock;

    explicit LiveSession(LiveSessionStart start);
    ~LiveSession();
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    const std::string& session_id() const { return m_start.session_id; }
    const std::string& title() const { return m_start.title; }
    const std::string& started_at() const { return m_start.started_at; }
    std::uint64_t start_unix_ms() const { return m_start.start_unix_ms; }
    const fs::path& folder() const { return m_start.folder; }
    bool capture_mic() const { return m_start.capture_mic; }
    bool capture_system() const { return m_start.capture_system; }
    bool dual_channel() const { return m_start.dual_channel; }
    bool voice_enhancement() const { return m_start.voice_enhancement; }

    std::string state() const;
    void set_state(std::string_view state);
    // Moves the state from `from` to `to` only while it is `from`; true when it did.
    bool change_state(std::string_view from, std::string_view to);
    std::string source_language() const;
    std::string target_language() const;
    // Both under their locks, source first.
    void set_languages(std::string source, std::string target);
    std::optional<std::string> provider_id() const;
    void set_provider_id(std::string provider);

    std::uint32_t epoch() const { return m_epoch.load(); }
    void set_epoch(std::uint32_t epoch) { m_epoch.store(epoch); }
    std::uint64_t epoch_time_base() const { return m_epoch_time_base.load(); }
    void set_epoch_time_base(std::uint64_t ms) { m_epoch_time_base.store(ms); }
    // Milliseconds of audio routed so far; only grows.
    std::uint64_t latest_audio_end_ms() const { return m_latest_audio_end.load(); }
    // A routed chunk at `position_ms` ends 20 ms later.
    void note_audio_routed(std::uint64_t position_ms);
    // A session rebuilt from its folder: the length of its longest track.
    void set_latest_audio_end_ms(std::uint64_t ms) { m_latest_audio_end.store(ms); }
    float mic_level() const { return m_mic_level.load(); }
    float system_level() const { return m_system_level.load(); }
    void set_levels(float mic, float system);
    void set_mic_level(float mic) { m_mic_level.store(mic); }

    std::atomic<bool> keep_capturing{true};
    std::atomic<bool> auto_stopped_silence{false};

    void refresh_last_voice();
    SteadyClock::time_point last_voice() const;

    // Merges a provider result into the segment list (its rules in segments.cpp). A final result
    // also marks echoes (without dual channel), orders the list and rewrites segments.json.
    SegmentUpdate apply_provider_result(const ProviderResult& result);
    std::vector<LiveSegment> segments() const;
    // Replaces the list (recovery, tests).
    void replace_segments(std::vector<LiveSegment> segments);

    LiveStatus status() const;

    // The audio route and stream task of each source (connection.cpp).
    struct Streams;
    Streams& streams() { return *m_streams; }
    // The capture thread's side: the engine, its progress, streams still closing.
    struct Capture;
    Capture& capture() { return *m_capture; }

private:
    LiveSessionStart m_start;
    mutable std::mutex m_state_lock;  // "live state lock"
    std::string m_state;
    mutable std::shared_mutex m_source_language_lock;  // "live source language"
    std::string m_source_language;
    mutable std::shared_mutex m_target_language_lock;  // "live target language"
    std::string m_target_language;
    mutable std::mutex m_segments_lock;  // "live segments lock"
    std::vector<LiveSegment> m_segments;
    mutable std::mutex m_last_voice_lock;  // "live last voice lock"
    SteadyClock::time_point m_last_voice;
    mutable std::mutex m_provider_lock;  // "live provider lock"
    std::optional<std::string> m_provider_id;
    std::atomic<std::uint32_t> m_epoch;
    std::atomic<std::uint64_t> m_epoch_time_base{0};
    std::atomic<std::uint64_t> m_latest_audio_end{0};
    std::atomic<float> m_mic_level{0};
    std::atomic<float> m_system_level{0};
    std::unique_ptr<Streams> m_streams;
    std::unique_ptr<Capture> m_capture;
};

// The one process-wide object through which the application reaches the running session.
class LiveTranslationManager {
public:
    static constexpr std::string_view kStateName = "LiveTranslationManager";

    LiveTranslationManager();
    ~LiveTranslationManager();

    // True while the slot holds a session (connecting, recording or paused).
    bool is_active() const;
    std::shared_ptr<LiveSession> session() const;
    // Puts a session into the slot; the one there before, if any, is released.
    void put(std::shared_ptr<LiveSession> session);
    // Takes the session out (stop, failure); is_active is false from then on.
    std::shared_ptr<LiveSession> take();
    // Takes the session out only while it is this one (a failure, a silence stop).
    std::shared_ptr<LiveSession> take_if(const LiveSession& session);
    // The running session's status, or the idle form; the slot is held while it is built.
    LiveStatus status() const;

    // Start-up's and the capture's own state beside the slot (session_lifecycle.h).
    struct Runner;
    Runner& runner() { return *m_runner; }

private:
    mutable std::mutex m_slot_lock;  // "live session lock"
    std::shared_ptr<LiveSession> m_session;
    std::unique_ptr<Runner> m_runner;
};

// Recording-card audio (16 kHz mono) into the running session's microphone route, in 20 ms
// chunks placed back from `timestamp_ms`, where the block ends (the card's audio so far); samples
// short of a whole chunk wait for the next block. False, and the samples dropped, when no session
// takes card audio.
bool feed_card_audio(LiveTranslationManager& manager, std::span<const std::int16_t> samples, std::uint64_t timestamp_ms);

// ---- permissions ----

// Linux has no consent gate for the microphone: never denied.
bool microphone_access_denied();
// {microphone, systemAudio, calendar, systemAudioRequired, restartRequired} in that order.
OrderedJson permission_status();
// Starts the desktop's sound settings where a known program is installed; never fails, never waits.
void open_microphone_privacy_settings();
// The status for "microphone", "systemAudio" or "calendar" (exactly; a denied microphone opens the
// settings first), else "permission kind must be microphone or systemAudio".
Result<OrderedJson> request_permission(std::string_view kind);
// Opens the sound settings for "microphone" whatever the consent; any other kind does nothing.
void open_privacy_pane(std::string_view kind);

// ---- live-translation-event ----

void emit_live_state(const host::AppHandle& app, const LiveSession& session);
// A status that is not the session's current one (the final "idle" of a stopped session).
void emit_status(const host::AppHandle& app, const LiveStatus& status);
void emit_stream_state(const host::AppHandle& app, AudioSource source, std::string_view state, std::uint32_t epoch);
void emit_levels(const host::AppHandle& app, float mic, float system, std::uint64_t elapsed_ms);
void emit_segments(const host::AppHandle& app, const SegmentUpdate& update);
// Writes the WARN line and broadcasts {type "error", source, message}.
void emit_live_error(const host::AppHandle& app, std::optional<AudioSource> source, std::string_view message);
void emit_completed(const host::AppHandle& app, const ValueJson& session_result);

}  // namespace quarn::live_translation
