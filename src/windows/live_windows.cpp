// The live session's companion windows: the recording island and the live subtitles strip.
//
// The island's flags are per application (managed state), each an atomic: whether its page has
// loaded once, whether a show waits for that, and the generation of the newest height animation.
// Animations step on runtime timers every 10 ms; a step that finds a newer generation stops, so the
// island always ends at the newest request's height.

#include <algorithm>
#include <atomic>
#include <cmath>

#include "logging/logging.h"
#include "shell/shell.h"
#include "windows/tray.h"
#include "windows/windows.h"

namespace quarn::windows {
namespace {

using Metrics = IslandMetrics;

struct RecordingIslandState {
    static constexpr std::string_view kStateName = "RecordingIsland";
    std::atomic<bool> page_loaded = false;
    std::atomic<bool> show_pending = false;
    std::atomic<std::uint64_t> animation_generation = 0;
    // The height the newest request ends at; set before its generation is taken.
    std::atomic<double> target_height = IslandMetrics::collapsed_height;
};

std::shared_ptr<RecordingIslandState> island_state(const host::AppHandle& app) {
    if (auto state = app.state<RecordingIslandState>()) return state;
    app.manage(std::make_shared<RecordingIslandState>());  // the first one managed stays
    return app.state<RecordingIslandState>();
}

Result<void> build_recording_island(const host::AppHandle& app) {
    return app.windows().create_window({.label = std::string(kIslandLabel),
                                        .url = "index.html?window=recording-island",
                                        .title = "Quarn Recording Island",
                                        .size = {Metrics::width, Metrics::collapsed_height},
                                        .visible = false,
                                        .resizable = false,
                                        .decorations = false,
                                        .transparent = true,
                                        .always_on_top = true,
                                        .skip_taskbar = true,
                                        .shadow = false});
}

std::optional<TrayRect> tray_rectangle(const host::AppHandle& app) {
    auto icon = app.state<TrayIcon>();
    if (!icon || !icon->exists(kTrayId)) return std::nullopt;
    return icon->rectangle(kTrayId);
}

std::optional<double> anchor_of_primary_monitor(const host::AppHandle& app) {
    auto monitor = app.windows().primary_monitor();
    if (!monitor) return std::nullopt;
    return island_anchor_bottom(*monitor);
}

// Keeps the island's bottom edge at the anchor while its height is `height` (logical).
void anchor_island_bottom(const host::AppHandle& app, std::optional<double> anchor_bottom, double height) {
    if (!anchor_bottom) return;
    auto& windows = app.windows();
    double scale = windows.scale_factor(kIslandLabel).value_or(1.0);
    auto position = windows.outer_position(kIslandLabel);
    if (!position) return;
    (void)windows.set_position(kIslandLabel, {position->x / scale, *anchor_bottom - height});
}

struct IslandAnimation {
    double start = 0;
    double target = 0;
    double delta = 0;
    double width = 0;
    bool expanding = true;
    std::uint64_t generation = 0;
    std::optional<double> anchor_bottom;
    std::chrono::steady_clock::time_point origin;
};

// A step of an animation that a newer one has replaced does nothing. One that was replaced while
// it resized puts the newest request's height back, so that its late resize never outlasts a
// newer request that needed no animation (a collapse right after an expand).
void animation_step(const host::AppHandle& app, const std::shared_ptr<const IslandAnimation>& animation) {
    auto state = island_state(app);
    if (state->animation_generation.load() != animation->generation) return;
    auto duration = animation->expanding ? Metrics::expand_duration : Metrics::collapse_duration;
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - animation->origin;
    double t = elapsed.count() / static_cast<double>(duration.count());
    // The last step sets the target itself: start + delta need not give it back exactly.
    double height = t >= 1 ? animation->target
                           : animation->start + animation->delta * island_eased_progress(t, animation->expanding);
    (void)app.windows().set_size(kIslandLabel, {animation->width, height});
    anchor_island_bottom(app, animation->anchor_bottom, height);
    if (state->animation_generation.load() != animation->generation) {
        double newest = state->target_height.load();
        (void)app.windows().set_size(kIslandLabel, {animation->width, newest});
        anchor_island_bottom(app, animation->anchor_bottom, newest);
        return;
    }
    if (t >= 1) return;
    app.run_after(Metrics::step, [animation](const host::AppHandle& app) { animation_step(app, animation); });
}

// Animates from the island's height now (`known_start` where the caller has just set it, since a
// window system may report a resize only once it has been carried out) to `target`. A change
// under half a pixel is not animated.
void animate_island_height(const host::AppHandle& app, double target, bool expanding, std::uint64_t generation,
                           std::optional<double> anchor_bottom, std::optional<double> known_start = std::nullopt) {
    auto& windows = app.windows();
    double scale = windows.scale_factor(kIslandLabel).value_or(1.0);
    auto size = windows.inner_size(kIslandLabel);
    if (!size) return;
    auto animation = std::make_shared<IslandAnimation>();
    animation->start = known_start.value_or(size->height / scale);
    animation->width = size->width / scale;
    animation->target = target;
    animation->delta = target - animation->start;
    animation->expanding = expanding;
    animation->generation = generation;
    animation->anchor_bottom = anchor_bottom;
    if (std::abs(animation->delta) < Metrics::least_animated_change) return;
    animation->origin = std::chrono::steady_clock::now();
    app.run_after(std::chrono::milliseconds(0),
                  [animation = std::shared_ptr<const IslandAnimation>(animation)](const host::AppHandle& app) {
                      animation_step(app, animation);
                  });
}

}  // namespace

host::LogicalPosition island_position(const host::MonitorInfo& monitor, std::optional<TrayRect> tray) {
    const auto& area = monitor.work_area;
    double s = monitor.scale > 0 ? monitor.scale : 1.0;
    double x = (area.position.x + area.size.width) / s - Metrics::width - Metrics::right_gap;
    if (tray) {
        double divisor = tray->physical ? s : 1.0;
        x = std::max((tray->x + tray->width) / divisor - Metrics::width, area.position.x / s);
    }
    double y = (area.position.y + area.size.height) / s - Metrics::bottom_gap - Metrics::collapsed_height;
    return {x, y};
}

double island_anchor_bottom(const host::MonitorInfo& monitor) {
    const auto& area = monitor.work_area;
    double s = monitor.scale > 0 ? monitor.scale : 1.0;
    return (area.position.y + area.size.height) / s - Metrics::bottom_gap;
}

double island_eased_progress(double p, bool expanding) {
    p = std::clamp(p, 0.0, 1.0);
    if (expanding) return 1 - std::pow(1 - p, 5);
    return p < 0.5 ? 4 * p * p * p : 1 - std::pow(2 - 2 * p, 3) / 2;
}

void position_recording_island(const host::AppHandle& app) {
    auto state = island_state(app);
    if (!state->page_loaded.load()) {
        state->show_pending.store(true);
        return;
    }
    auto& windows = app.windows();
    if (auto monitor = windows.primary_monitor())
        (void)windows.set_position(kIslandLabel, island_position(*monitor, tray_rectangle(app)));
    std::optional<double> anchor = anchor_of_primary_monitor(app);
    double scale = windows.scale_factor(kIslandLabel).value_or(1.0);
    auto size = windows.inner_size(kIslandLabel);
    if (!size) {
        (void)windows.show(kIslandLabel);
        return;
    }
    // An island that was expanded before it was hidden grows back to that height.
    double target = std::max(size->height / scale, Metrics::collapsed_height);
    state->target_height.store(target);
    std::uint64_t generation = state->animation_generation.fetch_add(1) + 1;
    (void)windows.set_size(kIslandLabel, {size->width / scale, Metrics::show_start_height});
    anchor_island_bottom(app, anchor, Metrics::show_start_height);
    (void)windows.show(kIslandLabel);
    animate_island_height(app, target, true, generation, anchor, Metrics::show_start_height);
}

void set_recording_island_visible(const host::AppHandle& app, bool visible) {
    auto& windows = app.windows();
    bool exists = windows.has_window(kIslandLabel);
    if (!visible) {
        island_state(app)->show_pending.store(false);
        if (exists) (void)windows.hide(kIslandLabel);
        return;
    }
    if (!exists) {
        if (auto built = build_recording_island(app); !built) {
            logging::error("live_translation", "Failed to create recording island window: {}", built.error());
            return;
        }
    }
    position_recording_island(app);
}

void precreate_recording_island(const host::AppHandle& app) {
    if (app.windows().has_window(kIslandLabel)) return;
    if (auto built = build_recording_island(app); !built)
        logging::error("live_translation", "Failed to pre-create recording island window: {}", built.error());
}

void on_island_page_load(const host::AppHandle& app) {
    auto state = island_state(app);
    state->page_loaded.store(true);
    if (state->show_pending.exchange(false)) position_recording_island(app);
}

void expand_recording_island(const host::AppHandle& app, bool expand) {
    if (!app.windows().has_window(kIslandLabel)) return;
    std::optional<double> anchor = anchor_of_primary_monitor(app);
    auto state = island_state(app);
    double target = expand ? Metrics::expanded_height : Metrics::collapsed_height;
    state->target_height.store(target);
    std::uint64_t generation = state->animation_generation.fetch_add(1) + 1;
    animate_island_height(app, target, expand, generation, anchor);
}

void hide_main_window(const host::AppHandle& app) {
    if (auto main = app.get_window(kMainWindowLabel)) (void)main->hide();
    auto session = app.state<shell::LiveSessionControl>();
    if (session && session->is_active()) session->set_recording_island_visible(app, true);
}

Result<void> set_live_subtitles_visible(const host::AppHandle& app, bool show) {
    auto& windows = app.windows();
    if (windows.has_window(kSubtitlesLabel)) return show ? windows.show(kSubtitlesLabel) : windows.hide(kSubtitlesLabel);
    if (!show) return {};
    TRY(windows.create_window({.label = std::string(kSubtitlesLabel),
                               .url = "index.html?window=live-subtitles",
                               .title = "Quarn Live Subtitles",
                               .size = {720, 190},
                               .min_size = host::LogicalSize{420, 140},
                               .decorations = false,
                               .transparent = true,
                               .always_on_top = true,
                               .skip_taskbar = true}));
    (void)windows.center(kSubtitlesLabel);
    return {};
}

}  // namespace quarn::windows
