/*
 * Returns the bytes the caller may still write on a path's volume: statvfs available blocks times
 * fragment size, or the OS error text.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

namespace quarn::platform {

Result<std::uint64_t> free_disk_bytes(const std::filesystem::path& path) {
    struct statvfs info{};
    if (statvfs(path.c_str(), &info) != 0) return fail(last_os_error_text());
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

}  // namespace quarn::platform
