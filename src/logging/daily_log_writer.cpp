/*
 * Appends log bytes to one file per local date, named from the injected clock's date string. Each
 * write opens today's file when no file is open or the date changed. Otherwise, once at least
 * existence_check_interval has passed since the last open or check, it stats the path and reopens
 * with O_CREAT when the file has vanished.
 */
#include "logging/daily_log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/local_time.h"

namespace quarn::logging {

LogClock LogClock::system() {
    return {[] { return format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d"); },
            [] { return std::chrono::steady_clock::now(); }};
}

DailyLogWriter::DailyLogWriter(std::filesystem::path dir, LogClock clock)
    : m_dir(std::move(dir)), m_clock(std::move(clock)) {}

std::string DailyLogWriter::file_name(std::string_view date) { return fmt::format("quarn-{}.log", date); }

std::size_t DailyLogWriter::write(std::string_view bytes) {
    const std::string today = m_clock.local_date();
    if (!m_current_date || *m_current_date != today) {
        open(today);
    } else if (m_last_check && m_clock.monotonic_now() - *m_last_check >= existence_check_interval) {
        m_last_check = m_clock.monotonic_now();
        struct stat info {};
        // Any stat failure counts as missing, so a deleted file is recreated here.
        if (::stat((m_dir / file_name(today)).c_str(), &info) != 0) open(today);
    }

    // An error drops the rest of the block.
    if (m_fd) (void)core::write_all(m_fd.get(), bytes);
    return bytes.size();
}

void DailyLogWriter::open(const std::string& today) {
    m_last_check = m_clock.monotonic_now();
    // The file is opened write-only in append mode; a new file gets mode 0644 before the umask.
    m_fd = core::UniqueFd(::open((m_dir / file_name(today)).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    // Without a file current_date stays empty, so the next write tries again.
    if (m_fd)
        m_current_date = today;
    else
        m_current_date.reset();
}

}  // namespace quarn::logging
