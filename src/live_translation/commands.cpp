// What the live session registers: the manager as managed state, and the shell's view of it.

#include "live_translation/live_translation.h"
#include "shell/shell.h"

namespace quarn::live_translation {
namespace {

// The shell asks whether a session runs (exit, closing main, relocation of media).
class ManagerLiveSession final : public shell::LiveSessionControl {
public:
    explicit ManagerLiveSession(std::shared_ptr<LiveTranslationManager> manager) : m_manager(std::move(manager)) {}
    bool is_active() const override { return m_manager && m_manager->is_active(); }
    // No session can start until its commands are bound: the tray's recording items stay off.
    bool can_record() const override { return false; }
    void set_recording_island_visible(const host::AppHandle& app, bool visible) override {
        shell::set_plain_recording_island_visible(app, visible);
    }

private:
    std::shared_ptr<LiveTranslationManager> m_manager;
};

}  // namespace

void register_commands(shell::Registry& registry) {
    registry.provide_state<LiveTranslationManager>(
        [](const host::AppHandle&) { return std::make_shared<LiveTranslationManager>(); });
    registry.provide_live_session([](const host::AppHandle& app) -> std::shared_ptr<shell::LiveSessionControl> {
        return std::make_shared<ManagerLiveSession>(app.state<LiveTranslationManager>());
    });
}

}  // namespace quarn::live_translation
