/*
 * A second launch only shows the main window; its arguments and directory go unused.
 */
#include "shell/startup.h"
#include "shell/windows.h"

namespace quarn::shell {

void on_second_instance(const host::AppHandle& app, const std::vector<std::string>&, const std::filesystem::path&) {
    show_main_window(app);
}

}  // namespace quarn::shell
