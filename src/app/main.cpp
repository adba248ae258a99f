/*
 * Entry point. It hands `invoke` to invoke_command, answers --help, -h and --version, and rejects
 * any other arguments with the usage and exit code 2. With no arguments it runs with the GTK host
 * when a display is available, and otherwise headless until a signal.
 */
#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/headless_options.h"
#include "config/config.h"
#include "gtk_host/gtk_app.h"
#include "platform/paths.h"

namespace {

// Shows the folder, or the reason it could not be resolved, so help still prints when a path
// fails.
std::string folder_or_error(const quarn::Result<std::filesystem::path>& folder) {
    return folder ? folder->string() : fmt::format("(not resolvable: {})", folder.error());
}

void print_help() {
    auto paths = quarn::platform::make_xdg_paths();
    fmt::print(stdout,
               "{} {}: records meetings and voice notes, transcribes, translates live and keeps local notes.\n"
               "\n{}"
               "\n"
               "Data:  {}\n"
               "Logs:  {} (one quarn-<date>.log a day, kept 30 days)\n"
               "Quit:  the tray menu's last item, or Ctrl+C / SIGTERM when it runs without a display.\n",
               quarn::config::kProductName, quarn::config::kAppVersion, quarn::app::kUsage,
               folder_or_error(paths->app_data_dir()), folder_or_error(paths->app_log_dir()));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // Checked first, so everything after "invoke", including --help, goes to invoke_command.
    if (!args.empty() && args.front() == "invoke") return quarn::app::invoke_command(std::span(args).subspan(1));
    if (args.size() == 1 && (args.front() == "--help" || args.front() == "-h")) {
        print_help();
        return 0;
    }
    if (args.size() == 1 && args.front() == "--version") {
        fmt::print(stdout, "{} {}\n", quarn::config::kProductName, quarn::config::kAppVersion);
        return 0;
    }
    // Any unknown argument, or more than one argument, gets the usage and exit code 2.
    if (!args.empty()) {
        std::fputs(quarn::app::kUsage, stderr);
        return 2;
    }
    if (quarn::host::gtk::display_available()) return quarn::host::gtk::run_with_display(quarn::app::headless_options(), argc, argv);
    return quarn::app::run_until_signal();
}
