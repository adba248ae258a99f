#pragma once
// A live session's life: the requests that start and change it, its folder's session.json, the
// capture thread that owns its engine and routes frames to the provider streams, the watchdogs,
// pause, resume, mode change and stop, and the finalising of its folder into a transcription
// record, also for a folder that an interrupted run left behind.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "core/json.h"
#include "core/result.h"
#include "live_translation/live_translation.h"
#include "live_translation/streams.h"

namespace quarn::host {
class AppHandle;
}
namespace quarn::platform {
class Paths;
}

namespace quarn::live_translation {

// ---- requests ----

struct StartRequest {
    std::string session_id;
    std::string title;
    std::string source_language;
    std::string target_language;
    std::uint32_t epoch = 0;
    std::vector<ConnectionDescriptor> connections;
    std::vector<std::string> audio_sources;  // empty: both
    std::optional<std::string> mic_device_id;
    std::optional<std::string> system_device_id;
    std::optional<bool> dual_channel;       // none: true
    std::optional<bool> voice_enhancement;  // none: false
};
Result<void> decode(const json::Value& value, StartRequest& request);

struct ResumeRequest {
    std::string session_id;
    std::uint32_t epoch = 0;
    std::vector<ConnectionDescriptor> connections;
};
Result<void> decode(const json::Value& value, ResumeRequest& request);

struct SetModeRequest {
    std::string session_id;
    std::string source_language;
    std::string target_language;
    std::uint32_t epoch = 0;
    std::vector<ConnectionDescriptor> connections;
};
Result<void> decode(const json::Value& value, SetModeRequest& request);

// ---- session.json ----

struct RecoveryManifest {
    std::string session_id;
    std::string title;
    std::string source_language;
    std::string target_language;
    std::string started_at;
    std::optional<std::string> provider;
};
Result<void> decode(const json::Value& value, RecoveryManifest& manifest);
// Pretty, members in field order, provider left out when none, no newline at the end.
std::string recovery_manifest_text(const RecoveryManifest& manifest);

// ---- timings and what the capture runs on ----

struct LifecycleOptions {
    std::chrono::milliseconds capture_start_limit{20'000};
    std::chrono::milliseconds capture_start_check{500};
    std::chrono::milliseconds silence_limit{60'000};
    std::chrono::milliseconds silence_check{5'000};
    // How long stop waits for the engine to finish its files once it runs.
    std::chrono::milliseconds engine_end_limit{8'000};
    // How long stop waits for the provider streams to end after their audio did: the longest
    // protocol grace (5 s) and the close handshake, with room to spare.
    std::chrono::milliseconds final_results_limit{8'000};
    // A session whose volume runs this low on space stops and keeps what it wrote.
    std::uint64_t min_free_bytes = 64ull << 20;
    std::chrono::milliseconds disk_check{2'000};
    std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space;  // none: the volume's
    audio::CaptureEnvironment capture;  // default: the process's sound system
    std::shared_ptr<const StreamClock> stream_clock = StreamClock::system();
};

// ---- the session's capture side ----

struct LiveSession::Capture {
    audio::CaptureOptions options;
    std::shared_ptr<const LifecycleOptions> lifecycle = std::make_shared<LifecycleOptions>();

    // "windows engine lock": this session's engine while its capture loop runs. Pause, resume and
    // stop reach only their own session's engine.
    std::mutex engine_lock;
    std::shared_ptr<audio::CaptureEngine> engine;

    std::mutex progress_lock;
    std::condition_variable progress;
    bool start_returned = false;  // the engine started or failed to
    bool ended = false;           // the capture thread is done

    // Streams whose audio ended (pause) and that still deliver their last results; a resume
    // replaces them without cutting them off, and stop waits for them.
    std::mutex closing_lock;
    std::vector<std::shared_ptr<StreamControl>> closing;

    std::shared_ptr<audio::CaptureEngine> current_engine();
    void mark(bool LiveSession::Capture::*flag);
    // Waits until flag is set; false when `limit` passed first.
    bool wait_for(bool LiveSession::Capture::*flag, std::chrono::milliseconds limit);
};

// The capture threads of every session, joined once ended (at the next start or stop) and all
// at exit, after their sessions were told to stop capturing.
class CaptureThreads {
public:
    ~CaptureThreads();
    Result<void> spawn(std::shared_ptr<LiveSession> session, std::function<void()> body);
    void reap();
    void stop_all();

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<LiveSession> session;
    };
    std::mutex m_lock;
    std::vector<Entry> m_entries;
};

// What the manager keeps besides its slot.
struct LiveTranslationManager::Runner {
    std::shared_ptr<const LifecycleOptions> options = std::make_shared<LifecycleOptions>();
    std::shared_ptr<CaptureThreads> threads = std::make_shared<CaptureThreads>();
    bool threads_kept_for_exit = false;  // under start_lock

    // Serialises starts, so that two never both find the slot empty.
    std::mutex start_lock;

    // "card feed lock": the session that receives recording-card audio, and samples of a block
    // that did not fill a whole 20 ms chunk.
    std::mutex card_lock;
    std::shared_ptr<LiveSession> card_target;
    std::vector<std::int16_t> card_carry;

    // Session folders an operation is finalising, recovering or deleting.
    std::mutex busy_lock;
    std::set<std::string, std::less<>> busy;
};

// Claims a session folder for one operation; "该实时翻译会话正在处理中，请稍后再试" while another holds it.
class SessionClaim {
public:
    static Result<SessionClaim> take(LiveTranslationManager& manager, std::string_view session_id);
    SessionClaim(SessionClaim&& other) noexcept;
    SessionClaim& operator=(SessionClaim&&) = delete;
    ~SessionClaim();

private:
    SessionClaim(LiveTranslationManager* manager, std::string id) : m_manager(manager), m_id(std::move(id)) {}
    LiveTranslationManager* m_manager;
    std::string m_id;
};

// ---- capture and routing ----

// Starts the session's capture thread (named, joined later); the error is the system's text.
Result<void> spawn_capture_thread(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session);
// One chunk to the route of its source; dropped without a route.
void route_audio(LiveSession& session, AudioSource source, std::uint64_t position_ms, std::string pcm);
// The end-of-audio marker on every route, then the routes go.
void close_routes(LiveSession& session);
void set_card_feed_target(LiveTranslationManager& manager, std::shared_ptr<LiveSession> session);
// Only while `session` is the target (none: whichever).
void clear_card_feed_target(LiveTranslationManager& manager, const LiveSession* session = nullptr);
// Ends a session whose capture failed, when it still is the manager's.
void fail_session(const host::AppHandle& app, const std::shared_ptr<LiveSession>& session, std::string_view message);
// True when the window "main" is visible and not minimised.
bool main_window_in_view(const host::AppHandle& app);

// ---- commands of a running session ----

Result<LiveStatus> start_session(const host::AppHandle& app, LiveTranslationManager& manager, StartRequest request);
Result<LiveStatus> pause_session(const host::AppHandle& app, LiveTranslationManager& manager);
Result<LiveStatus> resume_session(const host::AppHandle& app, LiveTranslationManager& manager, ResumeRequest request);
Result<LiveStatus> set_session_mode(const host::AppHandle& app, LiveTranslationManager& manager, SetModeRequest request);
// Takes the session out, tells capture to end and saves it in the background.
Result<void> stop_session(const host::AppHandle& app, LiveTranslationManager& manager);
// Stops and saves a session already taken out of the slot (stop, the silence watchdog); the
// outcome goes out as live-translation-event messages.
void spawn_stop_and_persist(const host::AppHandle& app, std::shared_ptr<LiveSession> session);

// ---- finalising ----

struct LiveSessionResult {
    std::string session_id;
    std::string record_id;
    std::string started_at;
    std::string playback_path;
    std::string playback_url;
    std::string transcript_path;
    std::uint64_t duration_ms = 0;
    std::vector<LiveSegment> segments;
    bool auto_stopped_silence = false;
    std::optional<audio::TrackManifest> tracks;  // read from tracks.json of a dual-channel session
    bool aec_degraded = false;
};
// Members in field order (answers), `tracks` and `aecDegraded` left out when none or false.
OrderedJson result_record(const LiveSessionResult& result);
// Members by name (event payloads).
ValueJson result_value(const LiveSessionResult& result);

std::string live_record_id(std::string_view session_id);
// (engine, modelId) of the record for the session's provider id.
std::pair<std::string, std::string> engine_ids_for_provider(const std::optional<std::string>& provider);
// Puts right what a crash left in the headers of the folder's tracks; logs, never fails.
void repair_track_headers(const std::filesystem::path& folder);
// Writes the playback WAV at `target`: master.wav copied, else the microphone and system tracks
// mixed, or the one usable track copied.
Result<void> write_playback_file(const std::filesystem::path& folder, const std::filesystem::path& target);
// The longest of master.wav, mic_processed.wav, mic.wav and system.wav in ms; 0 without one.
std::uint64_t longest_track_duration_ms(const std::filesystem::path& folder);
// Blocking: the playback file, transcript.json, timeline.jsonl and the local:live: record.
Result<LiveSessionResult> finalize_session(const platform::Paths& paths, LiveSession& session);

// ---- interrupted and saved sessions ----

Result<std::vector<RecoverableSession>> list_recoverable_sessions(const platform::Paths& paths,
                                                                  LiveTranslationManager& manager);
// Blocking: rebuilds the session from its folder and finalises it.
Result<LiveSessionResult> recover_session(const platform::Paths& paths, LiveTranslationManager& manager,
                                          std::string_view session_id);
Result<void> discard_recovery(const platform::Paths& paths, LiveTranslationManager& manager, std::string_view session_id);
// At the application's start: removes the folders of sessions whose capture never started (a
// manifest, but no track and no segment), which hold nothing to recover and are never listed.
// Answers how many went.
Result<std::size_t> remove_unstarted_sessions(const platform::Paths& paths, LiveTranslationManager& manager);
Result<void> discard_session(const platform::Paths& paths, LiveTranslationManager& manager, std::string_view session_id);
Result<void> finalize_local(const platform::Paths& paths, LiveTranslationManager& manager, std::string_view session_id,
                            bool synced);
Result<void> set_cloud_file_id(const platform::Paths& paths, std::string_view session_id, std::string_view cloud_file_id);
Result<void> reprocess_session(const platform::Paths& paths, LiveTranslationManager& manager, std::string_view session_id);

}  // namespace quarn::live_translation
