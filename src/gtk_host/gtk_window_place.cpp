// The main window opens where the user left it: its size, place and maximised state are kept in a
// small file beside the web view's data whenever it is moved, resized, hidden or closed, and
// applied when it is built again, as long as that place still lies on one of the monitors.

#include <fmt/format.h>

#include <algorithm>

#include "core/json.h"
#include "gtk_host/gtk_window.h"
#include "logging/logging.h"
#include "store/store.h"

namespace quarn::host::gtk {
namespace {

using Window = GtkWindowHost::Window;

struct Place {
    int x = 0, y = 0, width = 0, height = 0;
    bool maximized = false;
};

std::optional<Place> read_place(const std::filesystem::path& file) {
    auto text = local_store::read_file_if_exists(file);
    if (!text || !*text) return std::nullopt;
    auto parsed = json::parse(**text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Place place;
    for (auto [key, field] : {std::pair{"x", &place.x}, {"y", &place.y}, {"width", &place.width}, {"height", &place.height}}) {
        auto found = parsed->find(key);
        if (found == parsed->end() || !found->is_number_integer()) return std::nullopt;
        *field = found->get<int>();
    }
    place.maximized = parsed->value("maximized", false);
    return place;
}

// Whether the window's title bar would lie inside a monitor's work area: a monitor unplugged
// since must not leave the window out of reach.
bool reachable(const Place& place) {
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area;
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        bool inside_x = place.x + 40 >= area.x && place.x + 40 < area.x + area.width;
        bool inside_y = place.y >= area.y && place.y + 20 < area.y + area.height;
        if (inside_x && inside_y) return true;
    }
    return false;
}

void write_place(Window& w) {
    if (w.place_file.empty() || !w.normal_place) return;
    // The place seen last while shown: once hidden, GTK no longer knows where the window was.
    Place place;
    place.maximized = gtk_window_is_maximized(w.window);
    std::tie(place.x, place.y, place.width, place.height) = *w.normal_place;
    std::error_code ignored;
    std::filesystem::create_directories(w.place_file.parent_path(), ignored);
    Json json = {{"x", place.x}, {"y", place.y}, {"width", place.width}, {"height", place.height}, {"maximized", place.maximized}};
    if (auto written = local_store::write_atomic(w.place_file, json.dump()); !written)
        logging::warn("", "Failed to keep the main window's place: {}", written.error());
}

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!gtk_window_is_maximized(w->window)) {
        int x = 0, y = 0, width = 0, height = 0;
        gtk_window_get_position(w->window, &x, &y);
        gtk_window_get_size(w->window, &width, &height);
        w->normal_place = std::tuple{x, y, width, height};
    }
    return FALSE;
}

void on_hide(GtkWidget*, gpointer data) { write_place(*static_cast<Window*>(data)); }

}  // namespace

void remember_place(Window& w, const std::filesystem::path& file) {
    w.place_file = file;
    if (auto place = read_place(file); place && reachable(*place)) {
        int width = std::max(place->width, static_cast<int>(w.spec.min_size ? w.spec.min_size->width : 1.0));
        int height = std::max(place->height, static_cast<int>(w.spec.min_size ? w.spec.min_size->height : 1.0));
        gtk_window_set_default_size(w.window, width, height);
        gtk_window_move(w.window, place->x, place->y);
        w.normal_place = std::tuple{place->x, place->y, width, height};
        if (place->maximized) gtk_window_maximize(w.window);
    }
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
    g_signal_connect(w.window, "hide", G_CALLBACK(on_hide), &w);
}

}  // namespace quarn::host::gtk
