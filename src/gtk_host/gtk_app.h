#pragma once
// The pieces start-up puts together to run Quarn on GTK: the window spec of a declaration, the web
// services over the embedded front end, local media and the invoke path, and the plug-in commands.

#include <memory>
#include <optional>

#include "config/config.h"
#include "gtk_host/gtk_window_host.h"
#include "shell/shell.h"
#include "shell/startup.h"

namespace quarn::host::gtk {

// The application handle, known once start-up has made it; calls arrive only after that.
using AppSlot = std::shared_ptr<std::optional<AppHandle>>;

// App scheme from the embedded front end, local-media from the data folder, calls to `invoke`,
// blocking work on the runtime.
WebServices web_services(std::shared_ptr<const platform::Paths> paths, std::shared_ptr<core::Runtime> runtime,
                         std::function<void(shell::Call call, bool local_page)> invoke);

// Binds the plug-in commands a front end needs (window, event, app, webview, path, log, process,
// dialog, opener) and answers the others allowed by the access rules with
// "<key> is not supported on this platform".
void bind_plugin_commands(shell::Registry& registry, AppSlot app);

// What start-up binds on GTK: `modules` (every module's registrations), the plug-in commands and
// the tray on `host`.
std::shared_ptr<shell::Registry> desktop_registry(const shell::Registry& modules, std::shared_ptr<GtkWindowHost> host,
                                                  AppSlot app);

// Whether a desktop session (X11 or Wayland) is there to show windows on.
bool display_available();

// `quarn` with a display: the GTK window host, the tray and the single-instance guard around the
// usual start-up. Answers the process's exit code.
int run_with_display(shell::StartupOptions options, int argc, char** argv);

}  // namespace quarn::host::gtk
