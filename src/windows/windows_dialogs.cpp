/*
 * Builds the about and feedback dialogs hidden, sizes them to the work area of main's screen,
 * centres them over main, and arms a timer that shows them if their page has not done so by then.
 * Opening a dialog that already exists shows and focuses that window rather than building another.
 * fitted gives the size to both build_dialog and centre_over_main, so the window and the centring
 * arithmetic agree.
 */
#include <fmt/format.h>

#include <algorithm>

#include "logging/logging.h"
#include "windows/windows.h"

namespace quarn::windows {
namespace {

// A dialog's label, page URL and preferred logical size.
struct DialogWindow {
    std::string_view label;
    std::string_view url;
    host::LogicalSize size;
};

constexpr DialogWindow kAbout{"about", "index.html?window=about", {320, 460}};
constexpr DialogWindow kFeedback{"feedback", "index.html?window=feedback", {440, 760}};

// The dialog's size, cut to the work area of main's screen (the primary one without main): the
// feedback window's 760 would not fit a 768-pixel-high screen below a panel. Its page scrolls.
host::LogicalSize fitted(const host::AppHandle& app, host::LogicalSize size) {
    auto& windows = app.windows();
    // Starts as a failure so that, without main, the check below falls back to the primary
    // monitor.
    Result<host::PhysicalRect> area = fail("no main window");
    Result<double> scale = 1.0;
    if (windows.has_window(kMainWindowLabel)) {
        area = windows.work_area(kMainWindowLabel);
        scale = windows.scale_factor(kMainWindowLabel);
    }
    // A failed work-area or scale query also falls back to the primary monitor; with no primary
    // monitor the size is returned unchanged.
    if (!area || !scale) {
        auto primary = windows.primary_monitor();
        if (!primary) return size;
        area = primary->work_area;
        scale = primary->scale;
    }
    // Guards the division: a 1400-pixel-high physical area at scale 2.0 gives 700 logical, so
    // feedback's height of 760 becomes 700, and its 440 width stays when the area is at least 880
    // pixels wide.
    if (*scale <= 0) return size;
    return {std::min(size.width, area->size.width / *scale), std::min(size.height, area->size.height / *scale)};
}

// Hidden until its page has loaded; a dialog: not resizable, minimisable or maximisable.
Result<void> build_dialog(const host::AppHandle& app, const DialogWindow& dialog, const std::optional<std::string>& title) {
    // The title is "Quarn" when none is given.
    host::WindowSpec spec{.label = std::string(dialog.label),
                          .url = std::string(dialog.url),
                          .title = title.value_or("Quarn"),
                          .size = fitted(app, dialog.size),
                          .visible = false,
                          .resizable = false,
                          .minimizable = false,
                          .maximizable = false};
    return app.windows().create_window(spec);
}

void window_reveal_fallback(const host::AppHandle& app, const std::string& label) {
    // Runs when the timer fires; a window closed meanwhile only logs a warning.
    auto window = app.get_window(label);
    if (!window) {
        logging::warn("", "[window:{}] fallback: window is gone", label);
        return;
    }
    auto visible = window->is_visible();
    logging::info("", "[window:{}] fallback check: is_visible={}", label,
                  visible ? fmt::format("Ok({})", *visible) : fmt::format("Err({})", visible.error()));
    // An is_visible error counts as not visible, so the window is shown anyway.
    if (visible && *visible) return;
    // Focus is tried only after a successful show.
    bool ok = window->show() && window->set_focus();
    logging::info("", "[window:{}] fallback reveal: ok={}", label, ok);
}

}  // namespace

void centre_over_main(const host::AppHandle& app, std::string_view label, host::LogicalSize size) {
    auto& windows = app.windows();
    (void)windows.center(label);
    if (!windows.has_window(kMainWindowLabel)) return;
    auto position = windows.outer_position(kMainWindowLabel);
    auto outer = windows.outer_size(kMainWindowLabel);
    auto scale = windows.scale_factor(kMainWindowLabel);
    if (!position || !outer || !scale || *scale <= 0) return;
    // Main's physical position and size are turned into logical units; main at x 200 with width
    // 800 at scale 2.0 has its centre at 300, so a 320-wide dialog goes to x 140.
    double x = (position->x + outer->width / 2.0) / *scale - size.width / 2;
    double y = (position->y + outer->height / 2.0) / *scale - size.height / 2;
    // Kept inside the work area of main's screen: over a small main near an edge, a tall dialog
    // would open with its top, and its first controls, off the screen. One larger than the area
    // keeps its top left corner on it.
    if (auto area = windows.work_area(kMainWindowLabel)) {
        double left = area->position.x / *scale;
        double top = area->position.y / *scale;
        // The max is taken after the min, so a dialog wider than the area keeps its left edge on
        // the area.
        x = std::max(left, std::min(x, (area->position.x + area->size.width) / *scale - size.width));
        y = std::max(top, std::min(y, (area->position.y + area->size.height) / *scale - size.height));
    }
    (void)windows.set_position(label, {x, y});
}

void spawn_reveal_fallback(const host::AppHandle& app, std::string label, std::chrono::milliseconds delay) {
    // The label is moved into the closure, so it lives until the timer fires.
    app.run_after(delay, [label = std::move(label)](const host::AppHandle& app) { window_reveal_fallback(app, label); });
}

Result<void> open_about_window(const host::AppHandle& app, const std::optional<std::string>& title) {
    logging::info("", "[window:about] open requested");
    if (auto window = app.get_window(kAbout.label)) {
        auto shown = window->show();
        // Focus only after a successful show; the first error of the two is what gets returned.
        auto revealed = shown ? window->set_focus() : shown;
        logging::info("", "[window:about] reusing existing window, reveal ok={}", revealed.has_value());
        if (!revealed) return fail(fmt::format("show about window: {}", revealed.error()));
        return {};
    }
    if (auto built = build_dialog(app, kAbout, title); !built) {
        logging::error("", "[window:about] build failed: {}", built.error());
        return fail(fmt::format("failed to create about window: {}", built.error()));
    }
    logging::info("", "[window:about] created, reveal armed on page load");
    centre_over_main(app, kAbout.label, fitted(app, kAbout.size));
    spawn_reveal_fallback(app, std::string(kAbout.label));
    return {};
}

Result<void> open_feedback_window(const host::AppHandle& app, const std::optional<std::string>& title) {
    if (auto window = app.get_window(kFeedback.label)) {
        (void)window->show();
        (void)window->set_focus();
        return {};
    }
    if (auto built = build_dialog(app, kFeedback, title); !built)
        return fail(fmt::format("failed to create feedback window: {}", built.error()));
    centre_over_main(app, kFeedback.label, fitted(app, kFeedback.size));
    spawn_reveal_fallback(app, std::string(kFeedback.label));
    return {};
}

}  // namespace quarn::windows
