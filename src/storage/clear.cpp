// Clearing the two categories that hold disposable data: unsaved live-session folders and logs.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "storage/file_ops.h"
#include "storage/media_layout.h"
#include "store/store.h"

namespace quarn::storage {
namespace {

constexpr std::string_view kRecordingInProgress = "现场录音进行中，请先结束录音再清理录音缓存";

// A folder that a live session made: named by a session id, holding its session.json.
bool is_session_folder(const fs::path& folder) {
    if (!valid_live_session_id(folder.filename().string())) return false;
    std::error_code error;
    return fs::is_regular_file(folder / "session.json", error);
}

// In the vault the recordings folder is the user's too: only what a live session made may go.
Result<void> clear_recovery(const platform::Paths& paths, const LiveSessions& live) {
    if (live.is_active()) return fail(std::string(kRecordingInProgress));
    VaultConfig config = TRY(load_vault_config(paths));
    MediaRoot root = TRY(media_root(paths, config));
    fs::path folder = media_folder(root, MediaKind::LiveRecordings);
    fs::path card_folder = media_folder(root, MediaKind::CardRecordings);
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return fail(os_error_text(error));
    for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        if (!is_folder(entry)) {
            if (!root.vault_layout) TRY(remove_entry(entry.path()));
            continue;
        }
        if (entry.path() == card_folder) continue;
        std::string id = "local:live:" + entry.path().filename().string();
        auto record = TRY(local_store::find_record(paths, "local-transcriptions", id));
        if (record) continue;
        if (root.vault_layout && !is_session_folder(entry.path())) continue;
        TRY(remove_entry(entry.path()));
    }
    return {};
}

Result<void> clear_logs(const platform::Paths& paths) {
    fs::path dir = TRY(resolve_log_dir(paths));
    for (const fs::path& file : list_log_files(dir)) {
        std::error_code error;
        if (fs::is_directory(file, error)) continue;
        fs::remove(file, error);
        if (error) return fail(os_error_text(error));
    }
    return {};
}

}  // namespace

Result<void> storage_clear(const platform::Paths& paths, const LiveSessions& live, std::string_view category) {
    if (category == "recovery") return clear_recovery(paths, live);
    if (category == "logs") return clear_logs(paths);
    return fail(fmt::format("Storage category cannot be cleared: {}", category));
}

}  // namespace quarn::storage
