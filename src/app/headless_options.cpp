/*
 * Builds the start-up options for running without windows: a new registry with every module
 * registered, the XDG data paths, a headless window host and a new runtime.
 */
#include "app/headless_options.h"

#include "app/module_registrations.h"
#include "host/headless_window_host.h"
#include "platform/paths.h"

namespace quarn::app {

shell::StartupOptions headless_options() {
    auto registry = std::make_shared<shell::Registry>();
    register_all_modules(*registry);
    return {.paths = platform::make_xdg_paths(),
            .windows = std::make_shared<host::HeadlessWindowHost>(),
            .runtime = std::make_shared<core::Runtime>(),
            .registry = std::move(registry)};
}

}  // namespace quarn::app
