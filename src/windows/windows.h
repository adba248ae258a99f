#pragma once
// The application's windows: `main` hides instead of closing and its focus drives the recording
// island, and a second launch shows it; the `about` and `feedback` dialogs are built hidden and revealed when their page has
// loaded, or by a check 1.2 s later; compact mode resizes `main`. The live session's two companions:
// the recording island (a pill above the tray's corner of the work area that grows and shrinks
// with its bottom edge kept in place) and the live subtitles strip. Every window call's error is
// ignored except where a command returns it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "host/host.h"

namespace quarn::shell {
class Registry;
}

namespace quarn::windows {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::chrono::milliseconds kFocusLostCheckDelay{200};
inline constexpr std::chrono::milliseconds kRevealFallbackDelay{1200};
inline constexpr std::string_view kIslandLabel = "recording-island";
inline constexpr std::string_view kSubtitlesLabel = "live-subtitles";

// The recording island's fixed geometry, in logical pixels and milliseconds.
struct IslandMetrics {
    static constexpr double width = 280;
    static constexpr double collapsed_height = 44;
    static constexpr double expanded_height = 480;
    static constexpr double show_start_height = 12;
    static constexpr double right_gap = 8;
    static constexpr double bottom_gap = 4;
    static constexpr double least_animated_change = 0.5;
    static constexpr std::chrono::milliseconds expand_duration{360};
    static constexpr std::chrono::milliseconds collapse_duration{280};
    static constexpr std::chrono::milliseconds step{10};
};

// The tray icon's rectangle as the platform gives it: physical pixels, or logical ones.
struct TrayRect {
    double x = 0, y = 0, width = 0, height = 0;
    bool physical = true;
};

// Where the island's outer top-left corner goes: above the work area's bottom, its right edge at
// the tray icon's right edge (never left of the work area) or 8 px inside the work area's right.
host::LogicalPosition island_position(const host::MonitorInfo& monitor, std::optional<TrayRect> tray);
// The logical y that the island's bottom edge keeps: 4 px above the work area's bottom.
double island_anchor_bottom(const host::MonitorInfo& monitor);
// The eased share of an animation at progress p (0..1): ease-out (fifth power) when expanding,
// ease-in-out (third power) when collapsing.
double island_eased_progress(double p, bool expanding);

// Shows the island (building it hidden first when needed; the first show waits for its page) or
// hides it.
void set_recording_island_visible(const host::AppHandle& app, bool visible);
// Builds the island hidden when it does not exist, so that a later show needs no page load.
void precreate_recording_island(const host::AppHandle& app);
// Places and shows the island and replays its grow animation, or defers that until its page loaded.
void position_recording_island(const host::AppHandle& app);
// Animates an existing island to its expanded or collapsed height.
void expand_recording_island(const host::AppHandle& app, bool expand);
// The island's page finished loading: a show asked for meanwhile is carried out now.
void on_island_page_load(const host::AppHandle& app);
// Hides `main`, and shows the island while a live session is active.
void hide_main_window(const host::AppHandle& app);
// Shows or hides the subtitles strip, building it (visible, centred) when showing.
Result<void> set_live_subtitles_visible(const host::AppHandle& app, bool show);

// Un-minimises, shows and focuses `main` when it exists, and always hides the recording island.
void show_main_window(const host::AppHandle& app);

// A second launch: its arguments and folder are ignored; the running one shows `main`.
void on_second_instance(const host::AppHandle& app, const std::vector<std::string>& args,
                        const std::filesystem::path& cwd);

// The window-event listener; true keeps a window whose close was requested.
bool on_window_event(const host::AppHandle& app, const host::WindowEvent& event);

// Places the window `label` of the given logical size over the centre of `main`.
void centre_over_main(const host::AppHandle& app, std::string_view label, host::LogicalSize size);

// Shows the window `label` after `delay` unless it is visible by then (a runtime timer).
void spawn_reveal_fallback(const host::AppHandle& app, std::string label,
                           std::chrono::milliseconds delay = kRevealFallbackDelay);

Result<void> open_about_window(const host::AppHandle& app, const std::optional<std::string>& title);
Result<void> open_feedback_window(const host::AppHandle& app, const std::optional<std::string>& title);
void set_compact_window_mode(const host::AppHandle& app, bool active);
host::Json app_info();

// get_app_info, open_about_window, open_feedback_window, set_compact_window_mode, window_effects_mode,
// live_translation_show_main (brings `main` back as the tray's item does), and the live windows'
// and tray's commands: expand_island, hide_island, hide_main, show_subtitles, update_tray.
void register_commands(shell::Registry& registry);

}  // namespace quarn::windows
