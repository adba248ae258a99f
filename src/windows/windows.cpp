#include "windows/windows.h"

#include "logging/logging.h"
#include "shell/shell.h"
#include "workbuddy/workbuddy.h"

namespace quarn::windows {
namespace {

using shell::LiveSessionControl;

std::shared_ptr<LiveSessionControl> live_session(const host::AppHandle& app) {
    return app.state<LiveSessionControl>();
}

bool live_session_active(const host::AppHandle& app) {
    auto session = live_session(app);
    return session && session->is_active();
}

// Through the live session, which owns when the island shows (the stand-in of a build without
// one never shows it).
void set_island_visible(const host::AppHandle& app, bool visible) {
    if (auto session = live_session(app)) session->set_recording_island_visible(app, visible);
}

// Minimising `main` during a live session brings up the island; the check runs a moment after the
// focus went away, once the window's state has settled.
void focus_lost_check(const host::AppHandle& app) {
    auto main = app.get_window(kMainWindowLabel);
    if (!main) return;
    if (live_session_active(app) && main->is_minimized().value_or(false)) set_island_visible(app, true);
}

void reveal_on_page_load(const host::AppHandle& app, const std::string& label) {
    if (label == "about") logging::info("", "[window:about] page load finished, revealing");
    auto& windows = app.windows();
    (void)windows.show(label);
    (void)windows.set_focus(label);
}

}  // namespace

void show_main_window(const host::AppHandle& app) {
    if (auto main = app.get_window(kMainWindowLabel)) {
        if (main->is_minimized().value_or(false)) (void)main->unminimize();
        (void)main->show();
        (void)main->set_focus();
    }
    set_island_visible(app, false);
}

void on_second_instance(const host::AppHandle& app, const std::vector<std::string>&, const std::filesystem::path&) {
    show_main_window(app);
}

bool on_window_event(const host::AppHandle& app, const host::WindowEvent& event) {
    using Kind = host::WindowEventKind;
    bool is_main = event.label == kMainWindowLabel;
    switch (event.kind) {
        case Kind::close_requested:
            if (!is_main) return false;
            (void)app.windows().hide(event.label);
            if (live_session_active(app)) set_island_visible(app, true);
            return true;
        case Kind::destroyed:
            // Its page is gone, and with it the channels its agent connections stream into.
            workbuddy::release_window_connections(app, event.label);
            logging::warn("", "window destroyed: {}", event.label);
            return false;
        case Kind::focused:
            if (is_main) set_island_visible(app, false);
            return false;
        case Kind::unfocused:
            if (is_main) app.run_after(kFocusLostCheckDelay, focus_lost_check);
            return false;
        case Kind::page_loaded:
            if (event.label == "about" || event.label == "feedback") reveal_on_page_load(app, event.label);
            if (event.label == kIslandLabel) on_island_page_load(app);
            return false;
        case Kind::minimized:
            return false;
    }
    return false;
}

}  // namespace quarn::windows
