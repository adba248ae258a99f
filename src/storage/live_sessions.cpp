// Live-session folders as storage sees them: whether a session records, the session-id rule, and
// the guarded deletion of a session's folder.

#include <algorithm>

#include "platform/paths.h"
#include "shell/shell.h"
#include "storage/file_ops.h"
#include "storage/storage.h"

namespace quarn::storage {
namespace {

class NoLiveSessions final : public LiveSessions {
public:
    bool is_active() const override { return false; }
};

// The shell's live session answers whether one records.
class ShellLiveSessions final : public LiveSessions {
public:
    explicit ShellLiveSessions(const host::AppHandle& app) : m_control(app.state<shell::LiveSessionControl>()) {}
    bool is_active() const override { return m_control && m_control->is_active(); }

private:
    std::shared_ptr<shell::LiveSessionControl> m_control;
};

constexpr std::string_view kInvalidSessionId = "invalid live translation session id";
constexpr std::string_view kOutsideRecordings = "refusing to delete a path outside the recordings directory";

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

const LiveSessions& no_live_sessions() {
    static const NoLiveSessions none;
    return none;
}

std::unique_ptr<LiveSessions> app_live_sessions(const host::AppHandle& app) {
    return std::make_unique<ShellLiveSessions>(app);
}

bool valid_live_session_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
    });
}

Result<void> delete_live_session_dir(const platform::Paths& paths, std::string_view session_id) {
    if (!valid_live_session_id(session_id)) return fail(std::string(kInvalidSessionId));
    fs::path recordings = TRY(media_dir(paths, MediaKind::LiveRecordings));
    std::error_code error;
    // A link named like the session would lead to whatever it points at, another session's folder
    // among them: only the session's own folder is ever deleted.
    if (fs::symlink_status(recordings / session_id, error).type() == fs::file_type::symlink)
        return fail(std::string(kOutsideRecordings));
    fs::path session = fs::canonical(recordings / session_id, error);
    if (error) return {};  // nothing there to delete
    fs::path root = fs::canonical(recordings, error);
    // A proper descendant only: the recordings folder itself is never a session's folder.
    if (error || !strictly_inside(session, root)) return fail(std::string(kOutsideRecordings));
    return remove_entry(session);
}

}  // namespace quarn::storage
