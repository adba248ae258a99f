// Window and web view queries of the plug-in commands; sizes and positions in physical pixels.

#include <fmt/format.h>
#include <glib.h>

#include "gtk_host/gtk_plugin_support.h"
#include "gtk_host/gtk_window.h"
#include "platform/paths.h"

namespace quarn::host::gtk {
namespace {

using Window = GtkWindowHost::Window;

// Sizes are sent as {width,height} and positions as {x,y}. Callers scale values to physical pixels
// before building these objects.
Json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// GDK reports monitor geometry in logical units, so each value is multiplied by the monitor's own
// integer scale. For example, a 1920×1080 geometry at scale 2 is sent as 3840×2160. A null monitor
// gives JSON null, and a missing model gives a null name.
Json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle geometry, area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &area);
    int s = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {{"name", model ? Json(model) : Json(nullptr)},
            {"size", size_json(geometry.width * s, geometry.height * s)},
            {"position", position_json(geometry.x * s, geometry.y * s)},
            {"workArea", {{"position", position_json(area.x * s, area.y * s)}, {"size", size_json(area.width * s, area.height * s)}}},
            {"scaleFactor", s}};
}

// Lists one entry per monitor, in the display's index order.
Json all_monitors(GdkDisplay* display) {
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
}

// An unrealized window has no GdkWindow, so every state flag reads as false.
bool window_state_has(Window& w, GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
    return gdk && (gdk_window_get_state(gdk) & flag);
}

// Runs on the GTK main thread, through window_command's on_main. It answers GTK-specific queries
// and performs a few actions by name; an unknown name fails with a message that names the command.
Result<Json> gtk_query(std::string_view name, Window& w, const Args& args) {
    GtkWidget* widget = GTK_WIDGET(w.window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    // The window's integer scale factor turns the logical values below into physical pixels.
    int s = gtk_widget_get_scale_factor(widget);
    if (name == "is_focused") return static_cast<bool>(gtk_window_is_active(w.window));
    if (name == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(w.window));
    if (name == "is_fullscreen") return window_state_has(w, GDK_WINDOW_STATE_FULLSCREEN);
    if (name == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(w.window));
    if (name == "is_resizable") return static_cast<bool>(gtk_window_get_resizable(w.window));
    // The maximizable, minimizable and always-on-top answers come from the window's spec, not from
    // GTK state.
    if (name == "is_maximizable") return w.spec.maximizable;
    if (name == "is_minimizable") return w.spec.minimizable;
    if (name == "is_closable") return static_cast<bool>(gtk_window_get_deletable(w.window));
    if (name == "is_enabled") return static_cast<bool>(gtk_widget_is_sensitive(widget));
    if (name == "is_always_on_top") return w.spec.always_on_top;
    // A window without a title reports an empty string.
    if (name == "title") return std::string(gtk_window_get_title(w.window) ? gtk_window_get_title(w.window) : "");
    if (name == "theme") {
        gboolean dark = FALSE;
        // The theme is read from the default GtkSettings, so every window gets the same answer.
        // set_theme below likewise changes it for all of them.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark ? "dark" : "light";
    }
    if (name == "inner_position") {
        int x = 0, y = 0;
        // The origin is the client area's top-left corner in root coordinates. An unrealized
        // window reports (0,0).
        if (GdkWindow* gdk = gtk_widget_get_window(widget)) gdk_window_get_origin(gdk, &x, &y);
        return position_json(x * s, y * s);
    }
    if (name == "inner_size") {
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        return size_json(width * s, height * s);
    }
    if (name == "current_monitor") {
        GdkWindow* gdk = gtk_widget_get_window(widget);
        // Without a realized GdkWindow the primary monitor is reported instead.
        return monitor_json(gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display));
    }
    if (name == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
    if (name == "available_monitors") return all_monitors(display);
    if (name == "monitor_from_point") {
        // The page sends physical pixels, which are divided by this window's scale to get the
        // logical point GDK expects. For example, (2000,1000) at scale 2 looks up (1000,500).
        int x = static_cast<int>(args.value("x", 0.0)), y = static_cast<int>(args.value("y", 0.0));
        return monitor_json(gdk_display_get_monitor_at_point(display, x / s, y / s));
    }
    if (name == "cursor_position") {
        int x = 0, y = 0;
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        // Reads the pointer of the display's default seat, in screen coordinates.
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return position_json(x * s, y * s);
    }
    if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
        // Unmaximizing is always allowed, but maximizing happens only when the spec marks the
        // window maximizable.
        if (gtk_window_is_maximized(w.window)) gtk_window_unmaximize(w.window);
        else if (w.spec.maximizable) gtk_window_maximize(w.window);
        return nullptr;
    }
    if (name == "start_dragging") {
        int x = 0, y = 0;
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // Hands the move to the window manager as a button-1 drag starting at the pointer's
        // current position.
        gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
        return nullptr;
    }
    if (name == "set_theme") {
        // Any value other than the string "dark", including a missing one, selects the light
        // theme.
        bool dark = args.value("value", Json()) == "dark";
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
        return nullptr;
    }
    if (name == "activity_name" || name == "scene_identifier") return nullptr;  // other platforms' notions
    return fail(fmt::format("plugin:window|{} is not supported on this platform", name));
}

// Turns a successful Result<void> into JSON null and passes an error through unchanged.
Result<Json> done(Result<void> result) {
    if (!result) return fail(result.error());
    return Json();
}

// Passes an error through unchanged; a success is converted with to_json.
template <typename T, typename F>
Result<Json> mapped(Result<T> result, F to_json) {
    if (!result) return fail(result.error());
    return to_json(*result);
}

}  // namespace

// Only string values count. A missing key or a value of another type gives nullopt, so the
// caller's value_or supplies the default.
std::optional<std::string> text_arg(const Args& args, std::string_view key) {
    auto found = args.find(key);
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// The special lambda fails with "unknown path" when GLib has no such user folder. Some numbers
// share a folder (4 and 5, 14 and 15). Numbers 13 and 16 append the app identifier to the config
// and cache folders. Numbers 11, 19, 20 and any value outside 1–23 fail.
Result<std::filesystem::path> base_directory(const AppHandle& app, int directory) {
    auto special = [](GUserDirectory which) -> Result<std::filesystem::path> {
        const char* dir = g_get_user_special_dir(which);
        if (!dir) return fail("unknown path");
        return std::filesystem::path(dir);
    };
    switch (directory) {
        case 1: return special(G_USER_DIRECTORY_MUSIC);
        case 2: return std::filesystem::path(g_get_user_cache_dir());
        case 3: return std::filesystem::path(g_get_user_config_dir());
        case 4: case 5: return std::filesystem::path(g_get_user_data_dir());
        case 6: return app.paths().document_dir();
        case 7: return special(G_USER_DIRECTORY_DOWNLOAD);
        case 8: return special(G_USER_DIRECTORY_PICTURES);
        case 9: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
        case 10: return special(G_USER_DIRECTORY_VIDEOS);
        case 12: return std::filesystem::temp_directory_path();
        case 13: return std::filesystem::path(g_get_user_config_dir()) / platform::kAppIdentifier;
        case 14: case 15: return app.paths().app_data_dir();
        case 16: return std::filesystem::path(g_get_user_cache_dir()) / platform::kAppIdentifier;
        case 17: return app.paths().app_log_dir();
        case 18: return special(G_USER_DIRECTORY_DESKTOP);
        case 21: return app.paths().home_dir();
        case 22: return std::filesystem::path(g_get_user_runtime_dir());
        case 23: return special(G_USER_DIRECTORY_TEMPLATES);
        default: return fail("unknown path");
    }
}

// Generic operations go through the WindowHost interface and work with any host. The remaining
// names need a GtkWindowHost and run on its main thread via on_main, which returns their Result.
// name is copied into an owned string so the closure does not depend on the caller's view.
Result<Json> window_command(const AppHandle& app, std::string_view name, const std::string& label, const Args& args) {
    WindowHost& windows = app.windows();
    if (name == "get_all_windows") return windows.window_labels();
    if (name == "close") return done(windows.close(label));
    if (name == "hide") return done(windows.hide(label));
    if (name == "minimize") return done(windows.minimize(label));
    if (name == "set_title") return done(windows.set_title(label, text_arg(args, "value").value_or("")));
    if (name == "is_visible") return mapped(windows.is_visible(label), [](bool v) { return Json(v); });
    if (name == "is_minimized") return mapped(windows.is_minimized(label), [](bool v) { return Json(v); });
    if (name == "scale_factor") return mapped(windows.scale_factor(label), [](double v) { return Json(v); });
    if (name == "outer_position")
        return mapped(windows.outer_position(label), [](PhysicalPosition p) { return position_json(p.x, p.y); });
    if (name == "outer_size") return mapped(windows.outer_size(label), [](PhysicalSize s) { return size_json(s.width, s.height); });
    auto* gtk = dynamic_cast<GtkWindowHost*>(&windows);
    if (!gtk) return fail(fmt::format("plugin:window|{} is not supported on this platform", name));
    return gtk->on_main<Json>([gtk, name = std::string(name), label, args]() -> Result<Json> {
        Window* w = gtk->find(label);
        // The window may have closed between the call and the moment the closure runs.
        if (!w) return fail(window_not_found_text(label));
        return gtk_query(name, *w, args);
    });
}

Result<Json> webview_command(const AppHandle& app, std::string_view name, const std::string& label) {
    // Each window carries one web view, so every label is listed both as the web view's label and
    // as its window's label.
    if (name == "get_all_webviews") {
        Json list = Json::array();
        for (const auto& each : app.windows().window_labels()) list.push_back({{"label", each}, {"windowLabel", each}});
        return list;
    }
    // A web view's position and size are the window's inner client area.
    if (name == "webview_position") return window_command(app, "inner_position", label, Json::object());
    if (name == "webview_size") return window_command(app, "inner_size", label, Json::object());
    auto* gtk = dynamic_cast<GtkWindowHost*>(&app.windows());
    // internal_toggle_devtools is the only other name handled here, and only on a GTK host.
    if (!gtk || name != "internal_toggle_devtools") return fail(fmt::format("plugin:webview|{} is not supported on this platform", name));
    return gtk->on_main<Json>([gtk, label]() -> Result<Json> {
        Window* w = gtk->find(label);
        if (!w) return fail(window_not_found_text(label));
        // Developer extras are switched on before the inspector is used. A non-null inspector view
        // is taken to mean the inspector is open, so the call closes it; otherwise it shows it.
        webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w->view), TRUE);
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
        if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        return nullptr;
    });
}

}  // namespace quarn::host::gtk
