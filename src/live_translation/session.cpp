// The session record, the manager's slot, the status snapshot and the live-translation-event
// messages.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "host/host.h"
#include "live_translation/session_lifecycle.h"
#include "logging/logging.h"
#include "storage/storage.h"

namespace quarn::live_translation {
namespace {

constexpr std::string_view kLog = "live_translation";
constexpr std::size_t kMaxSessionIdBytes = 128;
// Each routed chunk is counted as 20 ms past its position.
constexpr std::uint64_t kChunkMs = 20;

// A level as the number its float prints as (0.1, not 0.10000000149011612); null when not finite.
std::optional<double> level_number(float level) {
    if (!std::isfinite(level)) return std::nullopt;
    return std::strtod(fmt::format("{}", level).c_str(), nullptr);
}

template <typename Json>
Json level_json(float level) {
    auto number = level_number(level);
    return number ? Json(*number) : Json(nullptr);
}

// Events are sent as values: every object lists its members by name.
void emit_value(const host::AppHandle& app, const ValueJson& payload) { app.emit(kEventName, host::Json(payload)); }

}  // namespace

// The lowercase name goes into JSON, and the capitalised label goes into logs and segment ids.
std::string_view source_name(AudioSource source) { return source == AudioSource::mic ? "mic" : "system"; }
std::string_view source_label(AudioSource source) { return source == AudioSource::mic ? "Mic" : "System"; }

Result<void> decode(const json::Value& value, AudioSource& source) {
    static constexpr std::string_view kNames[] = {"mic", "system"};
    // The decoded index points into kNames, so 0 means mic and 1 means system.
    const std::size_t index = TRY(json::decode_variant(value, kNames));
    source = index == 0 ? AudioSource::mic : AudioSource::system;
    return {};
}

bool is_valid_session_id(std::string_view id) {
    // The id must be 1 to 128 bytes of ASCII letters, digits, '.', '_' or '-', and not "." or
    // "..". This keeps it a single path component when it is appended to the media folder.
    if (id.empty() || id.size() > kMaxSessionIdBytes || id == "." || id == "..") return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

Result<fs::path> session_folder(const platform::Paths& paths, std::string_view session_id) {
    if (!is_valid_session_id(session_id)) return fail("invalid live translation session id");
    return TRY(storage::media_dir(paths, storage::MediaKind::LiveRecordings)) / std::string(session_id);
}

// ---- the session ----

LiveSession::LiveSession(LiveSessionStart start)
    : m_start(std::move(start)),
      m_state(kStateConnecting),
      m_source_language(m_start.source_language),
      m_target_language(m_start.target_language),
      m_last_voice(SteadyClock::now()),
      m_epoch(m_start.epoch),
      m_streams(std::make_unique<Streams>()),
      m_capture(std::make_unique<Capture>()) {}

LiveSession::~LiveSession() = default;

std::string LiveSession::state() const {
    std::lock_guard lock(m_state_lock);
    return m_state;
}

void LiveSession::set_state(std::string_view state) {
    std::lock_guard lock(m_state_lock);
    m_state = state;
}

// Sets the new state only if the current state is `from`, as one step under the lock. It returns
// whether the change happened.
bool LiveSession::change_state(std::string_view from, std::string_view to) {
    std::lock_guard lock(m_state_lock);
    if (m_state != from) return false;
    m_state = to;
    return true;
}

std::string LiveSession::source_language() const {
    std::shared_lock lock(m_source_language_lock);
    return m_source_language;
}

std::string LiveSession::target_language() const {
    std::shared_lock lock(m_target_language_lock);
    return m_target_language;
}

void LiveSession::set_languages(std::string source, std::string target) {
    // Takes the source lock before the target lock, in the same order as status(), so the two
    // cannot deadlock.
    std::unique_lock source_lock(m_source_language_lock);
    std::unique_lock target_lock(m_target_language_lock);
    m_source_language = std::move(source);
    m_target_language = std::move(target);
}

std::optional<std::string> LiveSession::provider_id() const {
    std::lock_guard lock(m_provider_lock);
    return m_provider_id;
}

void LiveSession::set_provider_id(std::string provider) {
    std::lock_guard lock(m_provider_lock);
    m_provider_id = std::move(provider);
}

void LiveSession::note_audio_routed(std::uint64_t position_ms) {
    // Saturates at UINT64_MAX. For example, a position of 1000 gives an end of 1020.
    const std::uint64_t end = position_ms > UINT64_MAX - kChunkMs ? UINT64_MAX : position_ms + kChunkMs;
    std::uint64_t seen = m_latest_audio_end.load();
    // compare_exchange_weak reloads `seen` on failure. The loop only ever raises the value, so a
    // late chunk at 980 leaves 1020 in place.
    while (end > seen && !m_latest_audio_end.compare_exchange_weak(seen, end)) {
    }
}

void LiveSession::set_levels(float mic, float system) {
    m_mic_level.store(mic);
    m_system_level.store(system);
}

void LiveSession::refresh_last_voice() {
    std::lock_guard lock(m_last_voice_lock);
    m_last_voice = SteadyClock::now();
}

LiveSession::SteadyClock::time_point LiveSession::last_voice() const {
    std::lock_guard lock(m_last_voice_lock);
    return m_last_voice;
}

LiveStatus LiveSession::status() const {
    LiveStatus status;
    {
        std::lock_guard state_lock(m_state_lock);
        std::shared_lock source_lock(m_source_language_lock);
        std::shared_lock target_lock(m_target_language_lock);
        std::lock_guard segments_lock(m_segments_lock);
        status.state = m_state;
        status.source_language = m_source_language;
        status.target_language = m_target_language;
        status.segments = m_segments;
    }
    status.session_id = m_start.session_id;
    status.started_at = m_start.started_at;
    status.epoch = m_epoch.load();
    // Elapsed time is the end of the latest routed audio, not wall-clock time.
    status.elapsed_ms = m_latest_audio_end.load();
    status.mic_level = m_mic_level.load();
    status.system_level = m_system_level.load();
    return status;
}

// ---- the manager ----

LiveTranslationManager::LiveTranslationManager() : m_runner(std::make_unique<Runner>()) {}
LiveTranslationManager::~LiveTranslationManager() = default;

bool LiveTranslationManager::is_active() const {
    std::lock_guard lock(m_slot_lock);
    return m_session != nullptr;
}

std::shared_ptr<LiveSession> LiveTranslationManager::session() const {
    std::lock_guard lock(m_slot_lock);
    return m_session;
}

void LiveTranslationManager::put(std::shared_ptr<LiveSession> session) {
    // `released` is declared before the lock, so the previous session is destroyed only after the
    // slot lock is released.
    std::shared_ptr<LiveSession> released;
    std::lock_guard lock(m_slot_lock);
    released = std::exchange(m_session, std::move(session));
}

std::shared_ptr<LiveSession> LiveTranslationManager::take() {
    std::lock_guard lock(m_slot_lock);
    return std::exchange(m_session, nullptr);
}

std::shared_ptr<LiveSession> LiveTranslationManager::take_if(const LiveSession& session) {
    std::lock_guard lock(m_slot_lock);
    // Clears the slot only if it still holds this exact session. Otherwise it returns null and
    // leaves the slot alone.
    if (m_session.get() != &session) return nullptr;
    return std::exchange(m_session, nullptr);
}

LiveStatus LiveTranslationManager::status() const {
    std::lock_guard lock(m_slot_lock);
    // The session's status is read while the slot lock is held, so the session cannot be taken
    // away mid-read.
    return m_session ? m_session->status() : LiveStatus{};
}

// ---- status forms ----

OrderedJson status_record(const LiveStatus& status) {
    OrderedJson segments = OrderedJson::array();
    for (const auto& segment : status.segments) segments.push_back(segment_record(segment));
    auto text = [](const std::optional<std::string>& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); };
    return OrderedJson{{"state", status.state},
                       {"sessionId", text(status.session_id)},
                       {"epoch", status.epoch},
                       {"sourceLanguage", text(status.source_language)},
                       {"targetLanguage", text(status.target_language)},
                       {"startedAt", text(status.started_at)},
                       {"elapsedMs", status.elapsed_ms},
                       {"micLevel", level_json<OrderedJson>(status.mic_level)},
                       {"systemLevel", level_json<OrderedJson>(status.system_level)},
                       {"segments", std::move(segments)}};
}

ValueJson status_value(const LiveStatus& status) { return ValueJson(status_record(status)); }

// ---- events ----

void emit_live_state(const host::AppHandle& app, const LiveSession& session) { emit_status(app, session.status()); }

void emit_status(const host::AppHandle& app, const LiveStatus& status) {
    emit_value(app, ValueJson{{"type", "state"}, {"snapshot", status_value(status)}});
}

void emit_stream_state(const host::AppHandle& app, AudioSource source, std::string_view state, std::uint32_t epoch) {
    // The connecting state is sent but not logged.
    if (state != kStateConnecting)
        logging::info(kLog, "Live translation stream {} now {} (epoch {})", source_label(source), state, epoch);
    emit_value(app, ValueJson{{"type", "streamState"}, {"source", source_name(source)}, {"state", state}, {"epoch", epoch}});
}

void emit_levels(const host::AppHandle& app, float mic, float system, std::uint64_t elapsed_ms) {
    emit_value(app, ValueJson{{"type", "levels"}, {"mic", level_json<ValueJson>(mic)}, {"system", level_json<ValueJson>(system)},
                              {"elapsedMs", elapsed_ms}});
}

void emit_segments(const host::AppHandle& app, const SegmentUpdate& update) {
    if (update.kind == SegmentUpdate::Kind::single) {
        // A single update with no segment emits nothing.
        if (update.segments.empty()) return;
        emit_value(app, ValueJson{{"type", "segment"}, {"segment", segment_value(update.segments.front())}});
        return;
    }
    ValueJson segments = ValueJson::array();
    for (const auto& segment : update.segments) segments.push_back(segment_value(segment));
    emit_value(app, ValueJson{{"type", "segments"}, {"segments", std::move(segments)}});
}

void emit_live_error(const host::AppHandle& app, std::optional<AudioSource> source, std::string_view message) {
    // Only the log line uses the Some(...)/None form. The event carries the lowercase name or
    // null.
    const std::string shown = source ? fmt::format("Some({})", source_label(*source)) : std::string("None");
    logging::warn(kLog, "Live translation error source={}: {}", shown, message);
    emit_value(app, ValueJson{{"type", "error"},
                              {"source", source ? ValueJson(source_name(*source)) : ValueJson(nullptr)},
                              {"message", message}});
}

void emit_completed(const host::AppHandle& app, const ValueJson& session_result) {
    emit_value(app, ValueJson{{"type", "completed"}, {"session", session_result}});
}

}  // namespace quarn::live_translation
