/*
 * Deletes the log files in one directory whose last write is more than thirty days old. An error
 * while opening or stepping through the directory ends the scan, while an error on a single entry
 * skips only that entry.
 */
#include <chrono>

#include "logging/logging.h"

namespace quarn::logging {
namespace {

constexpr std::chrono::seconds retention{2'592'000};  // 30 days

}  // namespace

void prune_old_logs(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    // The cutoff is taken from the file clock so that it compares directly with last_write_time. A
    // file written exactly at the cutoff is kept.
    const auto cutoff = fs::file_time_type::clock::now() - retention;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        if (!is_log_file_name(entry.path().filename().string())) continue;
        std::error_code entry_ec;
        // A symbolic link is not a log file, whatever it points to.
        const fs::file_status status = entry.symlink_status(entry_ec);
        // The check uses symlink_status, so a link whose name looks like a log file is skipped and
        // its target is left alone.
        if (entry_ec || status.type() != fs::file_type::regular) continue;
        const auto written = fs::last_write_time(entry.path(), entry_ec);
        if (entry_ec || written >= cutoff) continue;
        fs::remove(entry.path(), entry_ec);
    }
}

}  // namespace quarn::logging
