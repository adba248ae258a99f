#pragma once
// The notification-area icon on libayatana-appindicator3 (StatusNotifierItem). Without a
// StatusNotifier host on the desktop it stays invisible; the windows stay reachable without it.

#include <memory>

#include "gtk_host/gtk_window_host.h"
#include "windows/tray.h"

namespace quarn::host::gtk {

std::shared_ptr<windows::TrayIcon> make_gtk_tray(GtkWindowHost& host, std::filesystem::path icon_dir);

}  // namespace quarn::host::gtk
