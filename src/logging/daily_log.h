#pragma once
// The daily log files: local times and the writer that appends lines to one file per local date.
// Their names and the pruning of old ones (logging.h) are defined beside it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace quarn::logging {

// `when` in the local time zone, formatted with a strftime pattern.
std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern);

// Where the writer reads "today" and elapsed time; tests inject their own.
struct LogClock {
    std::function<std::string()> local_date;  // "%Y-%m-%d"
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;

    static LogClock system();
};

// Appends log lines to one file per local date ("quarn-%Y-%m-%d.log") in a folder, switching files
// after midnight and recreating a file that vanished (checked at most every 60 s).
// Not synchronised: its owner serialises writes.
class DailyLogWriter {
public:
    static constexpr std::chrono::seconds existence_check_interval{60};

    explicit DailyLogWriter(std::filesystem::path dir, LogClock clock = LogClock::system());

    // Always reports the whole block as written: a logger has nowhere to report its own failure.
    std::size_t write(std::string_view bytes);
    // Writes go straight to the file, so there is nothing to flush.
    void flush() {}

    static std::string file_name(std::string_view date);

private:
    void open(const std::string& today);

    std::filesystem::path m_dir;
    LogClock m_clock;
    core::UniqueFd m_fd;
    std::optional<std::string> m_current_date;
    std::optional<std::chrono::steady_clock::time_point> m_last_check;
};

}  // namespace quarn::logging
