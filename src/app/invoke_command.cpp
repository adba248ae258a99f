/*
 * Implements `quarn invoke`. It checks the options, reads the JSON arguments from the command line
 * or standard input, and starts the application as a one-off run. The call is posted to the window
 * host, and the application runs until the reply calls exit. File descriptor 1 is pointed at
 * standard error beforehand, so only results and events reach the saved original stdout. One lock
 * guards that stream and the outcome across the event listener, the reply and the final print.
 */
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <mutex>

#include "app/headless_options.h"
#include "core/json.h"

namespace quarn::app {
namespace {

// Arguments too large for the command line come on standard input; this only stops a runaway pipe.
constexpr std::size_t kLargestStdinArguments = 256 * 1024 * 1024;

// Flushes after every line, so a reader on a pipe sees each event as soon as it is written.
void write_line(std::FILE* out, const std::string& text) {
    std::fprintf(out, "%s\n", text.c_str());
    std::fflush(out);
}

int list_commands(std::span<const std::string_view> args) {
    // Accepts either nothing or exactly "--json". Anything else prints the usage and returns 2.
    if (args.size() > 1 || (args.size() == 1 && args[0] != "--json")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    auto format = args.empty() ? shell::ListingFormat::text : shell::ListingFormat::json;
    std::fputs(shell::command_listing(format).c_str(), stdout);
    return 0;
}

Result<std::string> read_standard_input() {
    std::string text;
    char chunk[64 * 1024];
    // The last read fails on a partial chunk but leaves gcount above zero, so that tail is still
    // appended. Only a read that gets 0 bytes ends the loop.
    while (std::cin.read(chunk, sizeof chunk) || std::cin.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(std::cin.gcount()));
        // Checked after each 64 KiB append, so at most one chunk beyond the limit is ever held.
        if (text.size() > kLargestStdinArguments) return fail("quarn invoke: the arguments on standard input exceed 256 MiB");
    }
    // bad() reports a read error, not end of file, which is the normal way out.
    if (std::cin.bad()) return fail("quarn invoke: cannot read the arguments from standard input");
    return text;
}

}  // namespace

int invoke_command(std::span<const std::string_view> args) {
    if (!args.empty() && args.front() == "--list") return list_commands(args.subspan(1));
    // "--events" is recognised only before the command, and "--list" only as the very first
    // argument.
    bool print_events = !args.empty() && args.front() == "--events";
    if (print_events) args = args.subspan(1);
    if (args.empty() || args.size() > 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string command(args[0]);
    // With no argument given, the command receives an empty object.
    json::Json body = json::Json::object();
    if (args.size() == 2) {
        std::string text(args[1]);
        if (text == "-") {
            auto input = read_standard_input();
            if (!input) {
                std::fprintf(stderr, "%s\n", input.error().c_str());
                return 2;
            }
            text = std::move(*input);
        }
        auto parsed = json::parse(text, json::ParseOptions{.byte_array_depth = shell::kArgumentByteArrayDepth});
        if (!parsed) {
            std::fprintf(stderr, "quarn invoke: the arguments are not valid JSON: %s\n", parsed.error().c_str());
            return 2;
        }
        body = std::move(*parsed);
    }

    // Standard output carries results and events alone; log lines go to standard error instead.
    std::fflush(stdout);
    // The dup is taken before the dup2, so results still refers to the original stdout after
    // descriptor 1 becomes standard error. In the other order, results would write to standard
    // error.
    std::FILE* results = fdopen(dup(STDOUT_FILENO), "w");
    dup2(STDERR_FILENO, STDOUT_FILENO);

    auto options = headless_options();
    // A one-off call leaves the user's daily log to what matters: warnings and errors.
    options.daily_log_level = logging::Level::Warn;
    options.run = shell::RunKind::one_off;
    auto application = shell::start(options);
    if (!application) {
        std::fprintf(stderr, "%s\n", application.error().c_str());
        return shell::kFatalExitCode;
    }
    const host::AppHandle& app = application->app;

    std::mutex output_lock;
    std::optional<shell::ReplyOutcome> outcome;
    if (print_events) {
        // Each event line is written under output_lock, so it never interleaves with the final
        // answer line.
        app.listen("", [&](const host::EmittedEvent& emitted) {
            shell::Json line{{"event", emitted.event}, {"payload", emitted.payload}};
            if (emitted.target) line["target"] = *emitted.target;
            std::lock_guard lock(output_lock);
            write_line(results, host::to_json_text_lossy(line));
        });
    }
    app.windows().post([&] {
        // Stores the outcome under the lock, then exits with 0 when the call succeeded and 1 when
        // it failed.
        shell::Reply reply(command, [&, app](shell::ReplyOutcome answer) {
            bool ok = answer.ok;
            {
                std::lock_guard lock(output_lock);
                outcome = std::move(answer);
            }
            app.exit(ok ? 0 : 1);
        });
        application->invoke_path.invoke(shell::Call{command, std::move(body), {}, "main", reply}, true);
    });
    int code = shell::run_application(*application);
    // The runtime is shut down after the run ends and before the answer is printed.
    options.runtime->shutdown();

    std::lock_guard lock(output_lock);
    // If no reply arrived, nothing is printed and only the run's exit code is returned.
    if (outcome) write_line(outcome->ok ? results : stderr, outcome->json);
    std::fclose(results);
    return code;
}

}  // namespace quarn::app
