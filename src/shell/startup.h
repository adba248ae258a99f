#pragma once
// Start-up and the application run: the managed states in their order, the application context
// built on its own 8 MiB thread, the windows it declares, the setup hook, and the run events.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "core/runtime.h"
#include "logging/logging.h"
#include "platform/opener.h"
#include "shell/shell.h"

namespace quarn::shell {

struct TrayUiState {
    std::uint64_t elapsed_secs = 0;
    bool recording = false;
    bool paused = false;
};

// The shell's own managed state: the tray's recording state and the one-job-at-a-time flags of
// model downloads and WebDAV synchronisation.
struct AppState {
    static constexpr std::string_view kStateName = "AppState";
    std::mutex tray_ui_lock;
    TrayUiState tray_ui;
    std::atomic<bool> model_download = false;
    std::atomic<bool> webdav_sync = false;
};

// The application context, kept for the commands that read it.
struct GeneratedContext {
    static constexpr std::string_view kStateName = "AppContext";
    config::AppContext context;
};

// What the process starts for: the application serves until it is asked to exit and owns the
// data; a one-off call runs its one command beside a running application, so nothing that only the
// owner may do (recovering others' jobs, moving or clearing files, servers, background loops) runs.
enum class RunKind { application, one_off };

struct StartupOptions {
    std::shared_ptr<platform::Paths> paths;
    std::shared_ptr<host::WindowHost> windows;
    std::shared_ptr<core::Runtime> runtime;
    std::shared_ptr<const Registry> registry;
    std::function<config::AppContext()> build_context = config::generated_context;
    // The opener plug-in; tests put a recording one here.
    std::shared_ptr<platform::Opener> opener = platform::make_desktop_opener();
    // The least level the daily log file takes; a one-off `quarn invoke` keeps its INFO lines out.
    logging::Level daily_log_level = logging::Level::Info;
    RunKind run = RunKind::application;
};

struct Application {
    host::AppHandle app;
    InvokePath invoke_path;
};

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

// Assembles the application up to its event loop: managed states, the context on its own thread,
// the declared windows, then the setup hook. Fails with the fatal message; the process then ends
// with code 101.
Result<Application> start(const StartupOptions& options);
// Serves the event loop with on_run_event until an exit goes through; answers the exit code.
int run_application(const Application& application);
inline constexpr int kFatalExitCode = 101;

// Registers the state its subsystem provides, or a stand-in while that subsystem is not built.
void manage_provided_state(const host::AppHandle& app, const Registry& registry, std::string_view type_name);

// The setup hook: logging, the panic hook and, for the application, the other subsystems'
// services in their order.
void setup(const host::AppHandle& app, const Registry& registry, logging::Level daily_log_level, RunKind run);
void on_run_event(const host::AppHandle& app, host::RunEvent& event);

}  // namespace quarn::shell
