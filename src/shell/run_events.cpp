/*
 * Handles the host's run events. On exit it releases the running services. On an exit request
 * without an explicit code, it blocks the exit while a live session is active and shows the
 * recording island again.
 */
#include "logging/logging.h"
#include "shell/startup.h"

namespace quarn::shell {
namespace {

std::string debug_form(std::optional<int> code) { return code ? fmt::format("Some({})", *code) : "None"; }

}  // namespace

void on_run_event(const host::AppHandle& app, host::RunEvent& event) {
    if (event.kind() == host::RunEvent::Kind::exit) {
        logging::info("", "App exiting");
        if (auto services = app.state<RunningServices>()) services->stop_all();
        return;
    }
    logging::info("", "Exit requested (explicit code: {})", debug_form(event.code()));
    // An exit request with an explicit code is a deliberate exit, and it is never blocked here.
    if (event.code()) return;
    auto live = app.state<LiveSessionControl>();
    if (!live || !live->is_active()) return;
    logging::error("",
                   "Blocking app exit: all windows were destroyed while a recording session is active — keeping "
                   "the capture alive (webview crash recovery)");
    event.prevent_exit();
    live->set_recording_island_visible(app, true);
}

}  // namespace quarn::shell
