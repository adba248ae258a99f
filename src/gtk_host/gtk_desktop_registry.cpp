/*
 * Starts from a copy of the modules' registry, adds the plug-in commands bound to the app slot,
 * and provides the tray setup step. When that step runs, it stores a GTK tray icon whose icons
 * live in a "tray" folder under the app data folder, or under the temporary folder when no data
 * folder is known, and then runs the shared tray setup.
 */
#include <filesystem>

#include "gtk_host/gtk_app.h"
#include "gtk_host/gtk_tray.h"
#include "platform/paths.h"
#include "windows/tray.h"

namespace quarn::host::gtk {

std::shared_ptr<shell::Registry> desktop_registry(const shell::Registry& modules, std::shared_ptr<GtkWindowHost> host,
                                                  AppSlot app) {
    auto registry = std::make_shared<shell::Registry>(modules);
    bind_plugin_commands(*registry, std::move(app));
    // The window host is moved into the step, which keeps it alive for as long as the registry
    // holds that step.
    registry->provide_setup_step(shell::SetupStep::tray, [gtk = std::move(host)](const AppHandle& app) -> Result<void> {
        auto icon_dir = app.paths().app_data_dir().value_or(std::filesystem::temp_directory_path()) / "tray";
        app.manage<windows::TrayIcon>(make_gtk_tray(*gtk, icon_dir));
        return windows::setup_tray(app);
    });
    return registry;
}

}  // namespace quarn::host::gtk
