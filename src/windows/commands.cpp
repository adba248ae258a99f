// The window commands.

#include "config/config.h"
#include "shell/shell.h"
#include "windows/tray.h"
#include "windows/windows.h"

namespace quarn::windows {
namespace {

using shell::Invocation;
using shell::Json;

// Pairs the minimum size and the size that set_compact_window_mode applies together.
struct CompactSizes {
    host::LogicalSize min_size;
    host::LogicalSize size;
};
// Compact mode lets the main window shrink to 560x400 and opens it at 690x450. Normal mode uses
// 960x600 for both, so the window cannot be made smaller than its restored size.
constexpr CompactSizes kCompact{{560, 400}, {690, 450}};
constexpr CompactSizes kNormal{{960, 600}, {960, 600}};

// Each handler answers null JSON. Only the subtitles and tray commands can fail, through TRY; the
// others have no error path.
void bind_live_window_commands(shell::Registry& registry) {
    registry.bind("live_translation_expand_island", [](Invocation& call) -> Result<Json> {
        expand_recording_island(call.app(), call.boolean("expand"));
        return nullptr;
    });
    registry.bind("live_translation_hide_island", [](Invocation& call) -> Result<Json> {
        set_recording_island_visible(call.app(), false);
        return nullptr;
    });
    registry.bind("live_translation_hide_main", [](Invocation& call) -> Result<Json> {
        hide_main_window(call.app());
        return nullptr;
    });
    registry.bind("live_translation_show_subtitles", [](Invocation& call) -> Result<Json> {
        TRY(set_live_subtitles_visible(call.app(), call.boolean("show")));
        return nullptr;
    });
    // The registered decoder only checks that a value decodes as a TrayUpdatePayload and drops the
    // result. The tray command below decodes its own payload.
    registry.provide_record_decoder("TrayUpdatePayload", [](const json::Json& value) -> Result<void> {
        TRY(json::decode_value<TrayUpdatePayload>(value));
        return {};
    });
    registry.bind("live_translation_update_tray", [](Invocation& call) -> Result<Json> {
        // A payload without recording or paused fails here, before the tray is touched.
        auto payload = TRY(json::decode_value<TrayUpdatePayload>(call.json("payload")));
        TRY(update_tray_state(call.app(), payload));
        return nullptr;
    });
}

}  // namespace

// Does nothing without the main window. The three window calls ignore their results, so one
// failing does not stop the next.
void set_compact_window_mode(const host::AppHandle& app, bool active) {
    auto& windows = app.windows();
    if (!windows.has_window(kMainWindowLabel)) return;
    // Setting the minimum before the size means that, entering compact mode, 690x450 is never
    // requested while the 960x600 minimum still stands.
    const CompactSizes& sizes = active ? kCompact : kNormal;
    (void)windows.set_min_size(kMainWindowLabel, sizes.min_size);
    (void)windows.set_size(kMainWindowLabel, sizes.size);
    (void)windows.center(kMainWindowLabel);
}

// Only the version varies. Build is always null, and the platform and sandbox fields are fixed.
host::Json app_info() {
    host::Json info = host::Json::object();
    info["version"] = std::string(config::kAppVersion);
    info["build"] = nullptr;
    info["platform"] = "linux";
    info["sandboxed"] = false;
    return info;
}

void register_commands(shell::Registry& registry) {
    registry.bind("get_app_info", [](Invocation&) -> Result<Json> { return app_info(); });
    registry.bind("open_about_window", [](Invocation& call) -> Result<Json> {
        TRY(open_about_window(call.app(), call.optional_text("title")));
        return nullptr;
    });
    registry.bind("open_feedback_window", [](Invocation& call) -> Result<Json> {
        TRY(open_feedback_window(call.app(), call.optional_text("title")));
        return nullptr;
    });
    registry.bind("set_compact_window_mode", [](Invocation& call) -> Result<Json> {
        set_compact_window_mode(call.app(), call.boolean("active"));
        return nullptr;
    });
    // Answers "none" whatever the arguments.
    registry.bind("window_effects_mode", [](Invocation&) -> Result<Json> { return Json("none"); });
    registry.bind("live_translation_show_main", [](Invocation& call) -> Result<Json> {
        show_main_window(call.app());
        return nullptr;
    });
    bind_live_window_commands(registry);
}

}  // namespace quarn::windows
