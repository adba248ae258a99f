#include <cstdio>
#include <string_view>
#include <vector>

#include "app/headless_options.h"
#include "gtk_host/gtk_app.h"

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "invoke") return quarn::app::invoke_command(std::span(args).subspan(1));
    if (!args.empty()) {
        std::fputs("usage: quarn | quarn invoke [--events] <command> ['<json arguments>']\n", stderr);
        return 2;
    }
    if (quarn::host::gtk::display_available()) return quarn::host::gtk::run_with_display(quarn::app::headless_options(), argc, argv);
    return quarn::app::run_until_signal();
}
