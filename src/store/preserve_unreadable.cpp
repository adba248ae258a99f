#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "store/collection_file.h"

namespace quarn::local_store {
namespace {

// Suffixes tried after the plain name when earlier backups of the same second exist.
constexpr int kMaxSuffix = 1000;

std::string local_second_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:%Y%m%d-%H%M%S}", local);
}

std::string file_name_or_store(const fs::path& file) {
    fs::path name = file.filename();
    if (name.empty() || name == "." || name == "..") return "store";
    return name.string();
}

// rename() that fails with EEXIST rather than replace an existing backup.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // The file system cannot refuse to replace: check first, a race here is the lesser evil.
    std::error_code ignored;
    if (fs::exists(to, ignored)) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(from.c_str(), to.c_str());
}

}  // namespace

Result<fs::path> preserve_unreadable(const fs::path& file) {
    const std::string base = fmt::format("{}.corrupt-{}", file_name_or_store(file), local_second_stamp());
    int error = 0;
    for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
        fs::path backup = file.parent_path() / (suffix == 0 ? base : fmt::format("{}-{}", base, suffix));
        if (rename_no_replace(file, backup) == 0) return backup;
        error = errno;
        if (error != EEXIST) break;
    }
    return fail(os_error_text(error));
}

}  // namespace quarn::local_store
