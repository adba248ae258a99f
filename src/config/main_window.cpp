// The one window declared ahead of time: frameless, transparent, resizable, with a one-blank
// title; every other window is opened at run time.

#include "config/config.h"

namespace quarn::config {

WindowDeclaration main_window_declaration() {
    WindowDeclaration window;
    window.label = "main";
    window.url = PageLocation{.kind = PageLocation::Kind::app_path, .value = "index.html"};
    window.title = " ";
    window.drag_drop_enabled = false;
    window.width = 690.0;
    window.height = 450.0;
    window.min_width = 560.0;
    window.min_height = 400.0;
    window.transparent = true;
    window.decorations = false;
    return window;
}

}  // namespace quarn::config
