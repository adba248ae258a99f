#include "shell/shell.h"

namespace quarn::shell {
namespace {

// Stands in until the live session is built: nothing records, so the island never shows.
class NoLiveSession final : public LiveSessionControl {
public:
    bool is_active() const override { return false; }
    bool can_record() const override { return false; }
    void set_recording_island_visible(const host::AppHandle&, bool) override {}
};

}  // namespace

std::shared_ptr<LiveSessionControl> Registry::make_live_session(const host::AppHandle& app) const {
    if (m_live_session) return m_live_session(app);
    return std::make_shared<NoLiveSession>();
}

}  // namespace quarn::shell
