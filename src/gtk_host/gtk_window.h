#pragma once
// Private to the GTK backend: one window and its web view, and the pieces the files share.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "gtk_host/gtk_window_host.h"

namespace quarn::host::gtk {

struct GtkWindowHost::Window {
    GtkWindowHost* host = nullptr;
    std::string label;
    WindowSpec spec;
    std::string url;  // what the window was built to load
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool minimized = false;
    // The main window's kept place (gtk_window_place.cpp): its file, and the size and place it
    // has when not maximised (x, y, width, height).
    std::filesystem::path place_file;
    std::optional<std::tuple<int, int, int, int>> normal_place;
};

template <typename T>
Result<T> GtkWindowHost::query_window(std::string_view label, std::function<Result<T>(Window&)> work) const {
    return on_main<T>([this, label = std::string(label), work = std::move(work)]() -> Result<T> {
        Window* window = find(label);
        if (!window) return fail(window_not_found_text(label));
        return work(*window);
    });
}

// Builds the web view of `window` (main thread) and starts loading its page.
void attach_web_view(GtkWindowHost& host, GtkWindowHost::Window& window, WebKitWebContext* context,
                     const std::string& bridge_script);
// Opens the window where `file` says it was left, and keeps its place there from now on.
void remember_place(GtkWindowHost::Window& window, const std::filesystem::path& file);
// The desktop's languages, most wanted first, as the web views are told them ("zh_CN", "zh", ...).
std::vector<std::string> desktop_languages();
// The shared web context with the app and local-media schemes registered.
WebKitWebContext* make_web_context(GtkWindowHost& host);

}  // namespace quarn::host::gtk
