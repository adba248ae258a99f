#pragma once
// The pieces start-up puts together to run Quarn on GTK: the window spec of a declaration, the web
// services over the embedded front end, local media and the invoke path, and the plug-in commands.

#include <memory>

#include "config/config.h"
#include "host/gtk/gtk_window_host.h"
#include "shell/shell.h"

namespace quarn::host::gtk {

WindowSpec window_spec(const config::WindowDeclaration& declaration);

// App scheme from the embedded front end, local-media from the data folder, calls to `invoke`,
// blocking work on the app's runtime.
WebServices web_services(const AppHandle& app, std::shared_ptr<const shell::InvokePath> invoke);

// Binds the plug-in commands a front end needs (window, event, app, webview, path, log, process,
// dialog, opener) and answers the others allowed by the access rules with
// "<key> is not supported on this platform".
void bind_plugin_commands(shell::Registry& registry, const AppHandle& app);

}  // namespace quarn::host::gtk
