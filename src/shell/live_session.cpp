#include "shell/shell.h"

namespace quarn::shell {
namespace {

constexpr std::string_view kIslandLabel = "recording-island";

// Stands in until the live session is built: nothing records, and the island is a plain window.
class NoLiveSession final : public LiveSessionControl {
public:
    bool is_active() const override { return false; }
    bool can_record() const override { return false; }

    void set_recording_island_visible(const host::AppHandle& app, bool visible) override {
        set_plain_recording_island_visible(app, visible);
    }
};

}  // namespace

void set_plain_recording_island_visible(const host::AppHandle& app, bool visible) {
    auto& windows = app.windows();
    if (!visible) {
        if (windows.has_window(kIslandLabel)) (void)windows.hide(kIslandLabel);
        return;
    }
    if (!windows.has_window(kIslandLabel)) {
        host::WindowSpec spec{.label = std::string(kIslandLabel),
                              .url = "index.html?window=recording-island",
                              .title = "Quarn",
                              .visible = false,
                              .always_on_top = true,
                              .skip_taskbar = true};
        if (!windows.create_window(spec)) return;
    }
    (void)windows.show(kIslandLabel);
}

std::shared_ptr<LiveSessionControl> Registry::make_live_session(const host::AppHandle& app) const {
    if (m_live_session) return m_live_session(app);
    return std::make_shared<NoLiveSession>();
}

}  // namespace quarn::shell
