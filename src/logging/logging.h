#pragma once
// The process's leveled log facade, the daily log files and the panic hook.
// Records are lines "[date][time][LEVEL][target] message" on standard output and in one file per
// local day; only ERROR, WARN and INFO pass. The target is `quarn_app`, or `quarn_app::<module>`
// when a module is named.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quarn::logging {

enum class Level { Error, Warn, Info, Debug, Trace };

constexpr bool passes_filter(Level level) { return level <= Level::Info; }

// Pruning's rule for the product's log files: names that begin with "quarn" and end with ".log",
// in any letter case. Reading, reports, usage and clearing match with case (storage::list_log_files).
bool is_log_file_name(std::string_view file_name);

// Deletes the product's log files in dir last written more than 30 days ago; never fails.
void prune_old_logs(const std::filesystem::path& dir);

// Installs the process's outputs: standard output and the daily file in log_dir (created if
// missing), the file taking records from daily_file_level up. Without a folder every record is
// discarded. Records written before init are dropped.
void init(const std::optional<std::filesystem::path>& log_dir, Level daily_file_level = Level::Info);

// Sends panic reports (and std::terminate) to the day's log file in log_dir, if any, and to
// standard error.
void install_panic_hook(const std::optional<std::filesystem::path>& log_dir);

// "quarn_app" for an empty module, "quarn_app::<module>" otherwise.
std::string target_name(std::string_view module);

// Never throws; a message that cannot be formatted is logged as its format string.
void vlog(Level level, std::string_view module, fmt::string_view format, fmt::format_args args) noexcept;

template <typename... Args>
void log(Level level, std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    vlog(level, module, fmt::string_view(format), fmt::make_format_args(args...));
}
template <typename... Args>
void error(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    vlog(Level::Error, module, fmt::string_view(format), fmt::make_format_args(args...));
}
template <typename... Args>
void warn(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    vlog(Level::Warn, module, fmt::string_view(format), fmt::make_format_args(args...));
}
template <typename... Args>
void info(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    vlog(Level::Info, module, fmt::string_view(format), fmt::make_format_args(args...));
}
template <typename... Args>
void debug(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    vlog(Level::Debug, module, fmt::string_view(format), fmt::make_format_args(args...));
}
template <typename... Args>
void trace(std::string_view module, fmt::format_string<Args...> format, Args&&... args) {
    vlog(Level::Trace, module, fmt::string_view(format), fmt::make_format_args(args...));
}

// For tests: while alive, keeps every record that passes the filter as its formatted line
// (without the line feed), whether or not init ran.
class LineCapture {
public:
    LineCapture();
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    std::vector<std::string> lines() const;

private:
    std::shared_ptr<struct CaptureSink> m_sink;
};

}  // namespace quarn::logging
