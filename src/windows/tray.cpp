/*
 * Keeps the notification-area icon's tooltip and menu in step with the recording state the front
 * end reports, and turns menu clicks into app actions. update_tray_state stores the state in
 * AppState's tray_ui under tray_ui_lock. It rebuilds the menu only when recording or paused
 * flipped, so elapsed-time updates change just the tooltip. refresh_tray_menu and setup_tray both
 * build their menus through build_tray_menu.
 */
#include "windows/tray.h"

#include <fmt/format.h>

#include "logging/logging.h"
#include "windows/windows.h"

namespace quarn::windows {
namespace {

using shell::AppState;
using shell::LiveSessionControl;
using shell::Json;

// The tray never records itself; it emits kTrayActionEvent with "start", "pause" or "stop" as its
// payload.
void request_recording(const host::AppHandle& app, std::string_view action) { app.emit(kTrayActionEvent, Json(action)); }

// Shows the subtitles when they are hidden, not built yet or of unknown visibility; else hides them.
Result<void> toggle_live_subtitles(const host::AppHandle& app) {
    bool show = !app.windows().is_visible(kSubtitlesLabel).value_or(false);
    return set_live_subtitles_visible(app, show);
}

// With no LiveSessionControl managed, recording counts as possible; otherwise the session decides.
bool recording_possible(const host::AppHandle& app) {
    auto live = app.state<LiveSessionControl>();
    return !live || live->can_record();
}

}  // namespace

Result<void> decode(const json::Value& value, TrayUpdatePayload& payload) {
    return json::decode_struct(value, "TrayUpdatePayload",
                               {json::required("recording", payload.recording), json::required("paused", payload.paused),
                                json::optional("elapsed_secs", payload.elapsed_secs)});
}

// Minutes are not padded here, unlike in tray_time_text. A paused recording at 59 s gives "Quarn —
// 59s paused", and paused is ignored while not recording.
std::string tray_tooltip_text(const TrayUpdatePayload& payload) {
    if (!payload.recording) return "Quarn";
    if (payload.paused) return fmt::format("Quarn — {}s paused", payload.elapsed_secs);
    return fmt::format("Quarn — ⏺ Recording  {}:{:02}", payload.elapsed_secs / 60, payload.elapsed_secs % 60);
}

Result<void> update_tray_state(const host::AppHandle& app, const TrayUpdatePayload& payload) {
    auto icon = app.state<TrayIcon>();
    if (icon && icon->exists(kTrayId)) TRY(icon->set_tooltip(kTrayId, tray_tooltip_text(payload)));
    auto state = app.state<AppState>();
    if (!state) return {};
    bool changed = false;
    {
        std::lock_guard lock(state->tray_ui_lock);
        // Compared before the overwrite, so a change of elapsed_secs alone leaves changed false.
        changed = state->tray_ui.recording != payload.recording || state->tray_ui.paused != payload.paused;
        state->tray_ui = {payload.elapsed_secs, payload.recording, payload.paused};
    }
    // refresh_tray_menu takes tray_ui_lock itself, so it runs only after the block above has
    // released it.
    if (changed) return refresh_tray_menu(app);
    return {};
}

std::string tray_time_text(std::uint64_t elapsed_secs) {
    return fmt::format("{:02}:{:02}", elapsed_secs / 60, elapsed_secs % 60);
}

// Empty items are separators, and the status item is never enabled. Start needs no recording,
// pause and stop need one, and all three need can_record.
TrayMenu build_tray_menu(const TrayUiState& state, bool can_record) {
    std::string status = "Quarn";
    if (state.recording)
        status = fmt::format("{}  {}", state.paused ? "⏸  已暂停" : "🔴  录音中", tray_time_text(state.elapsed_secs));
    return {
        {"tray_elapsed", status, false},
        {"start_live_recording", "▶  开启录音", can_record && !state.recording},
        {},
        {"pause_live_recording", state.paused ? "▶  继续录音" : "⏸  暂停录音", can_record && state.recording},
        {"stop_live_recording", "⏹  停止并保存", can_record && state.recording},
        {},
        {"show_main", "▣  显示主窗口", true},
        {"show_subtitles", "▤  显示实时字幕", true},
        {},
        {"quit", "⏻  退出 Quarn", true},
    };
}

// A host without an icon facility, or an empty default icon, is logged and answered with success,
// so the app runs on without a tray.
Result<void> setup_tray(const host::AppHandle& app) {
    auto icon = app.state<TrayIcon>();
    if (!icon) {
        logging::debug("", "no notification-area icon on this window host");
        return {};
    }
    config::IconImage image = config::default_window_icon();
    if (image.rgba.empty()) {
        logging::warn("", "No default window icon available for the tray");
        return {};
    }
    return icon->create(kTrayId, image, "Quarn", build_tray_menu({}, recording_possible(app)),
                        [app](const std::string& item) { on_tray_menu_event(app, item); });
}

Result<void> refresh_tray_menu(const host::AppHandle& app) {
    auto icon = app.state<TrayIcon>();
    if (!icon || !icon->exists(kTrayId)) return {};
    auto state = app.state<AppState>();
    TrayUiState copy;
    if (state) {
        std::lock_guard lock(state->tray_ui_lock);
        copy = state->tray_ui;
    }
    return icon->set_menu(kTrayId, build_tray_menu(copy, recording_possible(app)));
}

void on_tray_menu_event(const host::AppHandle& app, std::string_view item_id) {
    // Ids not handled below, such as tray_elapsed, do nothing. The show_subtitles item toggles
    // rather than only shows, and its failure is logged because the handler returns nothing.
    if (item_id == "quit") return app.exit(0);
    if (item_id == "show_main") return show_main_window(app);
    if (item_id == "show_subtitles") {
        if (auto toggled = toggle_live_subtitles(app); !toggled)
            logging::error("", "Failed to toggle live subtitles: {}", toggled.error());
        return;
    }
    if (item_id == "start_live_recording") return request_recording(app, "start");
    if (item_id == "pause_live_recording") return request_recording(app, "pause");
    if (item_id == "stop_live_recording") return request_recording(app, "stop");
}

}  // namespace quarn::windows
