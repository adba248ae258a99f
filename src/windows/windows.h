#pragma once
// The application's windows: `main` hides instead of closing and its focus drives the recording
// island, and a second launch shows it; the `about` and `feedback` dialogs are built hidden and revealed when their page has
// loaded, or by a check 1.2 s later; compact mode resizes `main`. Every window call's error is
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
// and live_translation_show_main, which brings `main` back as the tray's item does.
void register_commands(shell::Registry& registry);

}  // namespace quarn::windows
