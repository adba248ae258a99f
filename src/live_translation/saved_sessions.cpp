// Session folders after the session: finding and recovering those an interrupted run left
// without a record, throwing them away, and the commands on saved sessions (discard, the synced
// mark with its working tracks, the cloud file id, reprocessing). One operation at a time holds a
// folder (SessionClaim), and none reaches outside the one session folder.

#include <fmt/format.h>

#include "live_translation/session_lifecycle.h"
#include "local_transcription/local_transcription.h"
#include "logging/logging.h"
#include "storage/storage.h"
#include "store/store.h"

namespace quarn::live_translation {
namespace {

constexpr std::string_view kLog = "live_translation";
constexpr std::string_view kInvalidId = "invalid live translation session id";
constexpr std::string_view kAlreadySaved = "this recording has already been saved";
constexpr std::string_view kRecordNotFound = "live translation record not found";
constexpr std::string_view kBusy = "该实时翻译会话正在保存或删除，请稍后再试";
constexpr std::string_view kOutsideRecordings = "refusing to delete a path outside the recordings directory";
// The live records share the local transcription collection and are told apart by live_record_id.
constexpr std::string_view kCollection = local_transcription::kTranscriptionsCollection;

// Only the session the manager currently holds counts as running.
std::optional<std::string> running_id(LiveTranslationManager& manager) {
    auto session = manager.session();
    return session ? std::optional(session->session_id()) : std::nullopt;
}

bool is_busy(LiveTranslationManager& manager, std::string_view session_id) {
    auto& runner = manager.runner();
    // The same lock guards the busy set in SessionClaim, so this check sees claims taken or
    // released on other threads.
    std::lock_guard lock(runner.busy_lock);
    return runner.busy.contains(session_id);
}

Result<bool> has_record(const platform::Paths& paths, std::string_view session_id) {
    // A store error is returned as is; a missing record yields false.
    auto record = TRY(local_store::find_record(paths, kCollection, live_record_id(session_id)));
    return record.has_value();
}

fs::file_type entry_type(const fs::path& path) {
    std::error_code error;
    // symlink_status reports a link as a link instead of following it; failures are folded into
    // the returned type.
    return fs::symlink_status(path, error).type();
}

Result<RecoveryManifest> read_manifest(const fs::path& folder) {
    // read_utf8_file yields no text for a missing file, and that becomes a no-such-file error
    // here.
    auto text = TRY(local_store::read_utf8_file(folder / "session.json"));
    if (!text) return fail(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    return json::decode_text<RecoveryManifest>(*text);
}

Result<std::vector<LiveSegment>> read_segments(const fs::path& folder) {
    auto text = TRY(local_store::read_utf8_file(folder / "segments.json"));
    if (!text) return fail(os_error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
    return parse_segments_file(*text);
}

// The real folders (no links) directly inside the recordings folder, in the listing's order; none
// while that folder does not exist.
Result<std::vector<fs::path>> folders_in_recordings(const platform::Paths& paths) {
    const fs::path recordings = TRY(storage::media_dir(paths, storage::MediaKind::LiveRecordings));
    std::error_code error;
    // A recordings folder that does not exist yet yields an empty list, not an error.
    if (!fs::exists(recordings, error)) return std::vector<fs::path>{};
    std::vector<fs::path> folders;
    fs::directory_iterator it(recordings, error);
    if (error) return fail(os_error_text(error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return fail(os_error_text(error));
        // Links to folders have type symlink here, so they are left out.
        if (entry_type(it->path()) == fs::file_type::directory) folders.push_back(it->path());
    }
    if (error) return fail(os_error_text(error));
    return folders;
}

// Neither a track nor a segment: the capture never started, or never got as far as a track file.
bool never_captured(const fs::path& folder) {
    std::error_code error;
    // Any .wav file, or a segments.json that is unreadable or not empty, means something was
    // captured. A listing error also returns false, so a folder that cannot be read is never
    // treated as empty.
    for (fs::directory_iterator it(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".wav")) return false;
        if (name != "segments.json") continue;
        auto segments = read_segments(folder);
        if (!segments || !segments->empty()) return false;
    }
    return !error;
}

// The working tracks of a synced session, deleted file by file; a link is removed itself.
Result<void> delete_working_tracks(const fs::path& folder) {
    // fs::remove reports no error for a file that is already gone, so missing tracks are skipped;
    // the first real failure stops the loop.
    for (std::string_view name : {"mic.wav", "system.wav", "mic_processed.wav"}) {
        std::error_code error;
        fs::remove(folder / name, error);
        if (error) return fail(os_error_text(error));
    }
    return {};
}

// The session's own folder: a real folder directly inside the recordings folder, never a link.
Result<std::optional<fs::path>> own_folder(const platform::Paths& paths, std::string_view session_id) {
    const fs::path folder = TRY(session_folder(paths, session_id));
    // Missing or some other non-folder entry: no folder. A link: an error, so nothing is removed
    // through it.
    const auto type = entry_type(folder);
    if (type == fs::file_type::not_found) return std::nullopt;
    if (type == fs::file_type::symlink) return fail(std::string(kOutsideRecordings));
    if (type != fs::file_type::directory) return std::nullopt;
    return folder;
}

}  // namespace

// ---- claims ----

Result<SessionClaim> SessionClaim::take(LiveTranslationManager& manager, std::string_view session_id) {
    auto& runner = manager.runner();
    std::lock_guard lock(runner.busy_lock);
    // emplace fails when the id is already held, so a second operation on the same session gets
    // the busy text instead of waiting.
    if (!runner.busy.emplace(session_id).second) return fail(std::string(kBusy));
    return SessionClaim(&manager, std::string(session_id));
}

SessionClaim::SessionClaim(SessionClaim&& other) noexcept
    : m_manager(std::exchange(other.m_manager, nullptr)), m_id(std::move(other.m_id)) {}

SessionClaim::~SessionClaim() {
    if (!m_manager) return;
    auto& runner = m_manager->runner();
    std::lock_guard lock(runner.busy_lock);
    runner.busy.erase(m_id);
}

// ---- interrupted sessions ----

Result<std::vector<RecoverableSession>> list_recoverable_sessions(const platform::Paths& paths,
                                                                  LiveTranslationManager& manager) {
    const auto running = running_id(manager);
    std::vector<RecoverableSession> entries;
    for (const fs::path& folder : TRY(folders_in_recordings(paths))) {
        // A folder counts only if it holds a mic or system track.
        if (entry_type(folder / "mic.wav") == fs::file_type::not_found &&
            entry_type(folder / "system.wav") == fs::file_type::not_found)
            continue;
        auto manifest = read_manifest(folder);
        // Folders with an unreadable manifest, the running session's folder and claimed folders
        // are skipped silently; a store error in has_record fails the whole listing.
        if (!manifest || manifest->session_id == running || is_busy(manager, manifest->session_id)) continue;
        if (TRY(has_record(paths, manifest->session_id))) continue;
        entries.push_back({manifest->session_id, manifest->title, manifest->started_at});
    }
    sort_recovery_entries(entries);
    return entries;
}

Result<LiveSessionResult> recover_session(const platform::Paths& paths, LiveTranslationManager& manager,
                                          std::string_view session_id) {
    if (!is_valid_session_id(session_id)) return fail(std::string(kInvalidId));
    if (running_id(manager)) return fail("finish the active live translation before recovering another session");
    // The claim is taken before the record check, so the check, the rebuild and finalize_session
    // all run while the id is held.
    auto claim = TRY(SessionClaim::take(manager, session_id));
    if (TRY(has_record(paths, session_id))) return fail(std::string(kAlreadySaved));

    const fs::path folder = TRY(session_folder(paths, session_id));
    const auto manifest = TRY(read_manifest(folder));
    // A manifest copied into another session's folder is refused.
    if (manifest.session_id != session_id) return fail("recovery manifest does not match its directory");
    // Headers are repaired before longest_track_duration_ms reads the tracks.
    repair_track_headers(folder);

    std::vector<LiveSegment> segments;
    // An unreadable transcript does not stop recovery; the session is saved with no segments.
    if (auto read = read_segments(folder)) {
        segments = std::move(*read);
    } else {
        logging::warn(kLog, "Recovery transcript unreadable for {}: {}", session_id, read.error());
    }
    // Final segments are marked as both recognized and translated, since no provider is left to
    // finish them.
    for (auto& segment : segments)
        if (segment.is_final) segment.recognized_final = segment.translated_final = true;

    LiveSessionStart start;
    start.session_id = manifest.session_id;
    start.title = manifest.title;
    start.source_language = manifest.source_language;
    start.target_language = manifest.target_language;
    start.started_at = manifest.started_at;
    // The clock reading is clamped at 0 before the unsigned cast, so a clock set before the epoch
    // cannot wrap.
    start.start_unix_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count()));
    start.folder = folder;
    start.epoch = 0;
    // Either processed or raw mic track marks the session as dual-channel.
    start.dual_channel =
        entry_type(folder / "mic_processed.wav") != fs::file_type::not_found || entry_type(folder / "mic_raw.wav") != fs::file_type::not_found;
    LiveSession session(std::move(start));
    session.set_state(kStateStopping);
    session.replace_segments(std::move(segments));
    if (manifest.provider) session.set_provider_id(*manifest.provider);
    // The recording lasted as long as its longest track.
    session.set_latest_audio_end_ms(longest_track_duration_ms(folder));
    return finalize_session(paths, session);
}

Result<void> discard_recovery(const platform::Paths& paths, LiveTranslationManager& manager, std::string_view session_id) {
    if (!is_valid_session_id(session_id)) return fail(std::string(kInvalidId));
    if (running_id(manager)) return fail("cannot discard the active live translation session");
    auto claim = TRY(SessionClaim::take(manager, session_id));
    if (TRY(has_record(paths, session_id))) return fail(std::string(kAlreadySaved));
    // A folder that is already gone counts as discarded; a folder that is a link fails in
    // own_folder.
    if (!TRY(own_folder(paths, session_id))) return {};
    return storage::delete_live_session_dir(paths, session_id);
}

Result<std::size_t> remove_unstarted_sessions(const platform::Paths& paths, LiveTranslationManager& manager) {
    const auto running = running_id(manager);
    std::vector<std::string> unstarted;
    // The first pass only collects ids and takes no claims; each id is claimed and checked again
    // in the second pass.
    for (const fs::path& folder : TRY(folders_in_recordings(paths))) {
        // Only a folder that a session made and named after itself.
        auto manifest = read_manifest(folder);
        // A folder's name must match its manifest's id, so a stray folder with a borrowed manifest
        // is left alone.
        if (!manifest || manifest->session_id != folder.filename().string()) continue;
        if (manifest->session_id != running && never_captured(folder)) unstarted.push_back(manifest->session_id);
    }
    std::size_t removed = 0;
    for (const auto& session_id : unstarted) {
        auto claim = SessionClaim::take(manager, session_id);
        auto recorded = has_record(paths, session_id);
        // A claim held elsewhere, a failed record lookup or an existing record each skip the
        // session without an error.
        if (!claim || !recorded || *recorded) continue;
        if (auto deleted = storage::delete_live_session_dir(paths, session_id); !deleted) {
            logging::warn(kLog, "Could not remove the folder of session {}, whose capture never started: {}",
                          session_id, deleted.error());
            continue;
        }
        logging::info(kLog, "Removed the folder of session {}: its capture never started", session_id);
        ++removed;
    }
    return removed;
}

// ---- saved sessions ----

Result<void> discard_session(const platform::Paths& paths, LiveTranslationManager& manager, std::string_view session_id) {
    if (!is_valid_session_id(session_id)) return fail(std::string(kInvalidId));
    // Unlike recovery, only this session running blocks the discard; other sessions may be
    // running.
    if (running_id(manager) == session_id) return fail("cannot discard the active live translation session");
    auto claim = TRY(SessionClaim::take(manager, session_id));
    // The record is deleted first; if that fails, the folder is kept.
    TRY(local_store::delete_record(paths, kCollection, live_record_id(session_id)));
    return storage::delete_live_session_dir(paths, session_id);
}

Result<void> finalize_local(const platform::Paths& paths, LiveTranslationManager& manager, std::string_view session_id,
                            bool synced) {
    // The patch sets syncStatus and updatedAt in one call; a pending mark changes only the record.
    local_store::Json fields{{"syncStatus", synced ? "synced" : "pending"}, {"updatedAt", local_store::now_timestamp()}};
    auto patched = TRY(local_store::patch_record(paths, kCollection, live_record_id(session_id), std::move(fields)));
    if (!patched) return fail(std::string(kRecordNotFound));
    if (!synced) return {};
    if (!is_valid_session_id(session_id)) return fail(std::string(kInvalidId));
    auto claim = TRY(SessionClaim::take(manager, session_id));
    // A folder that is already missing leaves nothing to delete; a folder that is a link fails
    // instead.
    auto folder = TRY(own_folder(paths, session_id));
    if (!folder) return {};
    return delete_working_tracks(*folder);
}

Result<void> set_cloud_file_id(const platform::Paths& paths, std::string_view session_id, std::string_view cloud_file_id) {
    // Only cloudFileId is patched; updatedAt is left as it was.
    local_store::Json fields{{"cloudFileId", std::string(cloud_file_id)}};
    auto patched = TRY(local_store::patch_record(paths, kCollection, live_record_id(session_id), std::move(fields)));
    if (!patched) return fail(std::string(kRecordNotFound));
    return {};
}

// The id is checked, a running session with this id is refused, and the folder path must resolve
// before the reply.
Result<void> reprocess_session(const platform::Paths& paths, LiveTranslationManager& manager, std::string_view session_id) {
    if (!is_valid_session_id(session_id)) return fail(std::string(kInvalidId));
    if (running_id(manager) == session_id) return fail("cannot reprocess the active live translation session");
    TRY(session_folder(paths, session_id));
    return fail("重新处理暂不支持当前平台，请更新 Quarn 以获得该功能");
}

}  // namespace quarn::live_translation
