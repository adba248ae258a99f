#pragma once
// The notification-area icon `main-tray`: its menu is data built from the tray state (so it is
// tested without a display), and the icon itself is a facility the window host's backend provides
// as managed state; without one (the headless host) there is no icon.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_assets.h"
#include "core/json.h"
#include "core/result.h"
#include "host/host.h"
#include "shell/startup.h"
#include "windows/windows.h"

namespace quarn::windows {

using shell::TrayUiState;

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayActionEvent = "live-translation-tray-action";

struct TrayMenuItem {
    std::string id;  // empty for a separator
    std::string label;
    bool enabled = true;
    bool operator==(const TrayMenuItem&) const = default;
};
using TrayMenu = std::vector<TrayMenuItem>;

// What the front end reports of the live recording (`live_translation_update_tray`'s payload).
struct TrayUpdatePayload {
    bool recording = false;
    bool paused = false;
    std::uint64_t elapsed_secs = 0;
};
// An object with `recording`, `paused` and optionally `elapsed_secs` (snake case), or an array
// of two or three of them in that order.
Result<void> decode(const json::Value& value, TrayUpdatePayload& payload);
// "Quarn" while not recording, "Quarn — 125s paused", or "Quarn — ⏺ Recording  2:05".
std::string tray_tooltip_text(const TrayUpdatePayload& payload);

// m:ss with at least two digits each: 125 s is "02:05", 6000 s is "100:00".
std::string tray_time_text(std::uint64_t elapsed_secs);
// Without a live session in this build (`can_record` false) the recording items are disabled.
TrayMenu build_tray_menu(const TrayUiState& state, bool can_record = true);

class TrayIcon {
public:
    static constexpr std::string_view kStateName = "TrayIcon";
    using ItemHandler = std::function<void(const std::string& item_id)>;
    virtual ~TrayIcon() = default;
    // Shows the icon with its menu (the menu opens on either click); item clicks reach on_item on
    // the main thread.
    virtual Result<void> create(std::string_view id, const config::IconImage& image, std::string_view tooltip,
                                const TrayMenu& menu, ItemHandler on_item) = 0;
    virtual bool exists(std::string_view id) const = 0;
    virtual Result<void> set_menu(std::string_view id, const TrayMenu& menu) = 0;
    virtual Result<void> set_tooltip(std::string_view id, std::string_view text) = 0;
    // Where the icon sits on the screen, when the platform tells.
    virtual std::optional<TrayRect> rectangle(std::string_view id) const = 0;
};

Result<void> setup_tray(const host::AppHandle& app);
// Rebuilds the menu from AppState; does nothing without an icon.
Result<void> refresh_tray_menu(const host::AppHandle& app);
void on_tray_menu_event(const host::AppHandle& app, std::string_view item_id);
// Sets the icon's tooltip (its failure is answered before anything is stored), stores the state
// in AppState and rebuilds the menu when `recording` or `paused` changed.
Result<void> update_tray_state(const host::AppHandle& app, const TrayUpdatePayload& payload);

}  // namespace quarn::windows
