/*
 * Formats local times, appends log bytes to one file per local date, and picks out and prunes the
 * product's log files. Each write asks the clock for today's date: a first write or a new date
 * opens that day's file, and otherwise, at most once per existence_check_interval, it checks that
 * the file is still there and reopens it if not. prune_old_logs walks one folder, keeping only
 * names that is_log_file_name accepts, and deletes regular files last written before the retention
 * cutoff.
 */
#include "logging/daily_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "logging/logging.h"

namespace quarn::logging {

std::string format_local_time(std::chrono::system_clock::time_point when, const char* pattern) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    char buffer[64];
    // strftime returns 0 when the result and its terminator do not fit in 64 bytes, so an overlong
    // pattern gives an empty string; "%Y-%m-%d" gives ten characters.
    const std::size_t size = std::strftime(buffer, sizeof buffer, pattern, &local);
    return std::string(buffer, size);
}

LogClock LogClock::system() {
    return {[] { return format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d"); },
            [] { return std::chrono::steady_clock::now(); }};
}

DailyLogWriter::DailyLogWriter(std::filesystem::path dir, LogClock clock)
    : m_dir(std::move(dir)), m_clock(std::move(clock)) {}

std::string DailyLogWriter::file_name(std::string_view date) { return fmt::format("quarn-{}.log", date); }

std::size_t DailyLogWriter::write(std::string_view bytes) {
    const std::string today = m_clock.local_date();
    // A write on a new local date moves to that date's file at once; the old file is never written
    // again.
    if (!m_current_date || *m_current_date != today) {
        open(today);
    } else if (m_last_check && m_clock.monotonic_now() - *m_last_check >= existence_check_interval) {
        // The timer restarts whether or not the file turns out to be missing.
        m_last_check = m_clock.monotonic_now();
        struct stat info {};
        // A deleted file is recreated by open's O_CREAT; until the next check, lines go to the
        // unlinked file and are lost.
        if (::stat((m_dir / file_name(today)).c_str(), &info) != 0) open(today);
    }

    // An error drops the rest of the block.
    if (m_fd) (void)core::write_all(m_fd.get(), bytes);
    return bytes.size();
}

void DailyLogWriter::open(const std::string& today) {
    m_last_check = m_clock.monotonic_now();
    // O_APPEND puts every write at the current end, even when another process appends to the same
    // file; O_CLOEXEC keeps the descriptor out of child processes.
    m_fd = core::UniqueFd(::open((m_dir / file_name(today)).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    // Without a file current_date stays empty, so the next write tries again.
    if (m_fd)
        m_current_date = today;
    else
        m_current_date.reset();
}

bool is_log_file_name(std::string_view file_name) {
    std::string lower(file_name);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Lowercasing a copy makes "Quarn-x.LOG" match; the lambda takes unsigned char so tolower
    // never gets a negative value.
    return lower.starts_with("quarn") && lower.ends_with(".log");
}

namespace {

constexpr std::chrono::seconds retention{2'592'000};  // 30 days

}  // namespace

void prune_old_logs(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    // The cutoff uses the same clock as last_write_time, so the two compare directly.
    const auto cutoff = fs::file_time_type::clock::now() - retention;
    std::error_code ec;
    // The error_code overloads never throw: a missing folder or a failed step just ends the loop.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        if (!is_log_file_name(entry.path().filename().string())) continue;
        std::error_code entry_ec;
        // A symbolic link is not a log file, whatever it points to.
        const fs::file_status status = entry.symlink_status(entry_ec);
        if (entry_ec || status.type() != fs::file_type::regular) continue;
        const auto written = fs::last_write_time(entry.path(), entry_ec);
        // A file exactly at the cutoff is kept; only older ones are deleted.
        if (entry_ec || written >= cutoff) continue;
        // A failed removal is ignored and the walk goes on.
        fs::remove(entry.path(), entry_ec);
    }
}

}  // namespace quarn::logging
