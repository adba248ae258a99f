/*
 * Runs the setup hook in a fixed order: logging first, then the panic hook with the log folder,
 * then removal of stale temporaries. For the application it then runs each registry-provided
 * start-up step in turn. A step missing from the registry is skipped with a debug line, and a
 * failing step is logged while the hook carries on.
 */
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "logging/logging.h"
#include "platform/paths.h"
#include "shell/startup.h"
#include "store/store.h"

namespace quarn::shell {
namespace {

// Pairs a step with the name its log lines use and an optional pattern whose one placeholder takes
// the error.
struct ProvidedStep {
    SetupStep step;
    std::string_view name;
    // The ERROR line of a failure; empty for steps whose failures their own code logs.
    std::string_view failure;
};

void print_error_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::optional<std::filesystem::path> set_up_logging(const host::AppHandle& app, logging::Level daily_log_level) {
    auto dir = app.paths().app_log_dir();
    // Without a log folder, logging still starts without a folder, and the panic hook gets no
    // path.
    if (!dir) {
        print_error_line(fmt::format("Failed to resolve log dir: {}", dir.error()));
        logging::init(std::nullopt);
        return std::nullopt;
    }
    logging::prune_old_logs(*dir);
    logging::init(*dir, daily_log_level);
    return *dir;
}

// Temporary files of atomic writes whose process was killed would otherwise stay for ever.
void remove_stale_temporaries(const host::AppHandle& app) {
    if (auto data = app.paths().app_data_dir()) local_store::remove_stale_temporaries(*data);
}

void run_provided(const host::AppHandle& app, const Registry& registry, const ProvidedStep& step) {
    const SetupAction* action = registry.setup_action(step.step);
    if (!action) {
        logging::debug("", "setup: {} is not in this build yet", step.name);
        return;
    }
    auto done = (*action)(app);
    if (done) return;
    // An empty pattern logs "<name>: <error>". Otherwise the pattern is formatted at run time with
    // the error, giving for example "Failed to setup system tray: <error>".
    if (step.failure.empty())
        logging::error("", "{}: {}", step.name, done.error());
    else
        logging::error("", fmt::runtime(step.failure), done.error());
}

}  // namespace

void setup(const host::AppHandle& app, const Registry& registry, logging::Level daily_log_level, RunKind run) {
    auto log_dir = set_up_logging(app, daily_log_level);
    logging::install_panic_hook(log_dir);
    remove_stale_temporaries(app);
    // A one-off run still manages RecordingCardManager but starts none of the steps below.
    if (run == RunKind::one_off) {
        manage_provided_state(app, registry, "RecordingCardManager");
        return;
    }
    run_provided(app, registry, {SetupStep::desktop_mcp_server, "desktop_mcp::spawn_server", {}});
    // RecordingCardManager is placed here, after the MCP server step and before the media
    // relocation step, rather than with the states managed earlier in start-up.
    manage_provided_state(app, registry, "RecordingCardManager");
    run_provided(app, registry,
                 {SetupStep::relocate_media, "storage::relocate_media_at_startup",
                  "Failed to relocate user content into the vault folder: {}"});
    run_provided(app, registry, {SetupStep::clear_image_staging, "delete the image staging folder", {}});
    run_provided(app, registry,
                 {SetupStep::recover_transcriptions, "recover_interrupted_transcriptions",
                  "Failed to recover interrupted local transcriptions: {}"});
    run_provided(app, registry,
                 {SetupStep::remove_unstarted_sessions, "remove_unstarted_sessions",
                  "Failed to remove the folders of live sessions that never started: {}"});
    run_provided(app, registry, {SetupStep::tray, "setup_tray", "Failed to setup system tray: {}"});
    run_provided(app, registry, {SetupStep::card_supervisor, "recording_card::spawn_connection_supervisor", {}});
    run_provided(app, registry, {SetupStep::meeting_detector, "meeting_detector::spawn_detector", {}});
    run_provided(app, registry, {SetupStep::feishu_bot, "feishu::start_at_launch", {}});
}

}  // namespace quarn::shell
