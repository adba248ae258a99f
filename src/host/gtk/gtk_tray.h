#pragma once
// The notification-area icon on libayatana-appindicator3 (StatusNotifierItem). Without a
// StatusNotifier host on the desktop it stays invisible; the windows stay reachable without it.

#include <memory>

#include "host/gtk/gtk_window_host.h"
#include "shell/tray.h"

namespace quarn::host::gtk {

std::shared_ptr<shell::TrayIcon> make_gtk_tray(GtkWindowHost& host, std::filesystem::path icon_dir);

}  // namespace quarn::host::gtk
