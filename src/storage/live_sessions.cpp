#include "shell/shell.h"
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

}  // namespace

const LiveSessions& no_live_sessions() {
    static const NoLiveSessions none;
    return none;
}

std::unique_ptr<LiveSessions> app_live_sessions(const host::AppHandle& app) {
    return std::make_unique<ShellLiveSessions>(app);
}

}  // namespace quarn::storage
