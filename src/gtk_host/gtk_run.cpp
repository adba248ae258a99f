// `quarn` on a desktop: the single-instance guard, the GTK window host with its web services and
// tray, then the usual start-up and the event loop.

#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <mutex>

#include "core/runtime.h"
#include "gtk_host/gtk_app.h"
#include "logging/logging.h"
#include "platform/single_instance.h"
#include "shell/startup.h"
#include "windows/windows.h"

namespace quarn::host::gtk {
namespace {

// What later launches and page calls need once start-up has made it.
struct Running {
    // Guards app and invoke. Both are written once after start-up and are read by the
    // single-instance callback and by page calls.
    std::mutex mutex;
    std::optional<AppHandle> app;
    std::optional<shell::InvokePath> invoke;
};

// On any failure it logs a warning and returns null, so Quarn runs without the guard.
// already_running is set when the claim succeeds but returns a null guard.
std::unique_ptr<platform::SingleInstance> guard_single_instance(const platform::Paths& paths, int argc, char** argv,
                                                                std::shared_ptr<Running> running, bool& already_running) {
    auto dir = platform::single_instance_dir(paths);
    if (!dir) {
        logging::warn("", "single instance: {}", dir.error());
        return nullptr;
    }
    auto claimed = platform::claim_single_instance(
        {.dir = *dir}, platform::current_launch(argc, argv), [running](platform::LaunchRequest request) {
            // A launch that arrives before start-up has stored the app is dropped. Otherwise the
            // handle is copied and on_second_instance is posted to the window host's loop.
            std::lock_guard lock(running->mutex);
            if (!running->app) return;
            AppHandle app = *running->app;
            app.windows().post([app, request = std::move(request)] {
                windows::on_second_instance(app, request.args, request.cwd);
            });
        });
    if (!claimed) {
        logging::warn("", "single instance: {}", claimed.error());
        return nullptr;
    }
    already_running = !*claimed;
    return std::move(*claimed);
}

// SIGINT and SIGTERM ask the app to exit with code 0. Returning G_SOURCE_CONTINUE keeps the
// handler installed for later signals.
gboolean exit_on_signal(gpointer data) {
    static_cast<Running*>(data)->app->exit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

// A display is assumed when DISPLAY or WAYLAND_DISPLAY is set and non-empty.
bool display_available() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

int run_with_display(shell::StartupOptions options, int argc, char** argv) {
    auto running = std::make_shared<Running>();
    bool already_running = false;
    auto guard = guard_single_instance(*options.paths, argc, argv, running, already_running);
    if (already_running) return 0;  // the running Quarn shows its window

    auto host = GtkWindowHost::create();
    if (!host) {
        std::fprintf(stderr, "%s\n", host.error().c_str());
        return 1;
    }
    // The web services get this invoke before start-up has created the invoke path, so calls that
    // arrive earlier are rejected. The path is copied under the lock and used outside it, so a
    // call never holds the mutex.
    auto invoke = [running](shell::Call call, bool local_page) {
        std::optional<shell::InvokePath> path;
        {
            std::lock_guard lock(running->mutex);
            path = running->invoke;
        }
        if (!path) return call.reply.reject("the application is still starting");
        path->invoke(std::move(call), local_page);
    };
    if (auto set = (*host)->set_services(web_services(options.paths, options.runtime, invoke)); !set) {
        std::fprintf(stderr, "%s\n", set.error().c_str());
        return 1;
    }

    // The desktop registry gets this slot before the app exists; it is filled right after start-up
    // succeeds.
    auto app_slot = std::make_shared<std::optional<AppHandle>>();
    options.registry = desktop_registry(*options.registry, *host, app_slot);
    options.windows = *host;

    auto application = shell::start(options);
    if (!application) {
        std::fprintf(stderr, "%s\n", application.error().c_str());
        return shell::kFatalExitCode;
    }
    AppHandle app = application->app;
    *app_slot = app;
    {
        // The app and the invoke path are published together under the lock, so readers never see
        // only one of them.
        std::lock_guard lock(running->mutex);
        running->app = app;
        running->invoke.emplace(application->invoke_path);
    }
    app.set_window_event_handler([app](const WindowEvent& event) { return windows::on_window_event(app, event); });
    // The signal sources are added after running->app is set. The raw pointer remains valid
    // because running is held until the function returns, after the loop has ended.
    g_unix_signal_add(SIGINT, exit_on_signal, running.get());
    g_unix_signal_add(SIGTERM, exit_on_signal, running.get());

    // Blocks until the event loop ends; only then is the runtime shut down.
    int code = shell::run_application(*application);
    options.runtime->shutdown();
    return code;
}

}  // namespace quarn::host::gtk
