#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/paths.h"
#include "storage/storage.h"

namespace quarn::storage {
namespace {

// With case, unlike pruning: "QUARN.LOG" is not one of the product's files to read or clear.
bool is_product_log_name(const fs::path& name) {
    const std::string text = name.string();
    return text.starts_with("quarn") && text.ends_with(".log");
}

}  // namespace

Result<fs::path> resolve_log_dir(const platform::Paths& paths) {
    auto dir = paths.app_log_dir();
    if (!dir) return fail(fmt::format("resolve log dir: {}", dir.error()));
    return *dir;
}

std::vector<fs::path> list_log_files(const fs::path& dir) {
    using Clock = fs::file_time_type::clock;
    struct Found {
        fs::path path;
        std::optional<fs::file_time_type> written;  // none: unknown or before 1970, sorts oldest
    };
    std::vector<Found> found;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (!is_product_log_name(it->path().filename())) continue;
        std::error_code time_error;
        auto written = it->last_write_time(time_error);
        bool known = !time_error && written >= Clock::from_sys(std::chrono::system_clock::time_point{});
        found.push_back({it->path(), known ? std::optional(written) : std::nullopt});
    }
    // Oldest first, stably, then reversed whole: newest first, ties in reverse listing order.
    std::ranges::stable_sort(found, [](const Found& a, const Found& b) { return a.written < b.written; });
    std::vector<fs::path> files;
    for (auto it = found.rbegin(); it != found.rend(); ++it) files.push_back(std::move(it->path));
    return files;
}

}  // namespace quarn::storage
