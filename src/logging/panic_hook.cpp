/*
 * Installs a panic handler and a terminate handler that both write one "[time][panic][ERROR] panic
 * at location: message" line to the day's log file, when a folder is given, and to stderr. The
 * terminate handler builds its report from the active exception, if any, hands it to
 * core::report_panic, and then aborts.
 */
#include "logging/panic_hook.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "logging/daily_log.h"
#include "logging/logging.h"

namespace quarn::logging {
namespace {

[[noreturn]] void on_terminate() noexcept {
    try {
        // Anything report_panic throws is swallowed, so abort still runs.
        core::report_panic(terminate_report());
    } catch (...) {
    }
    std::abort();
}

}  // namespace

std::string format_panic_line(std::chrono::system_clock::time_point when, const core::PanicReport& report) {
    return fmt::format("[{}][panic][ERROR] panic at {}: {}", format_local_time(when, "%Y-%m-%d %H:%M:%S"),
                       report.location, report.message);
}

void write_panic_line(const std::optional<std::filesystem::path>& log_dir, const core::PanicReport& report) noexcept {
    std::string line;
    try {
        // If the line cannot be built, nothing is written.
        line = format_panic_line(std::chrono::system_clock::now(), report) + "\n";
    } catch (...) {
        return;
    }
    if (log_dir) {
        try {
            // A fresh writer opens today's file on its own, without the logger's sink or its lock.
            DailyLogWriter(*log_dir).write(line);
        } catch (...) {
        }
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

core::PanicReport terminate_report() {
    // Reached through std::terminate with no exception in flight.
    if (!std::current_exception()) return {unknown_location, "terminate called without an active exception"};
    try {
        // Rethrowing the active exception lets the catch clauses sort it by type.
        throw;
    } catch (const core::Panic&) {
        return core::report_current_exception(std::source_location::current());
    } catch (...) {
        core::PanicReport report = core::report_current_exception(std::source_location::current());
        // Any exception that is not a core::Panic gets unknown_location instead of a location.
        report.location = unknown_location;
        return report;
    }
}

void install_panic_hook(const std::optional<std::filesystem::path>& log_dir) {
    // log_dir is captured by value, so the handler keeps its own copy after the caller's optional
    // is gone.
    core::set_panic_handler([log_dir](const core::PanicReport& report) { write_panic_line(log_dir, report); });
    std::set_terminate(on_terminate);
}

}  // namespace quarn::logging
