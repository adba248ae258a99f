/*
 * Small POSIX helpers: one gets a file's length by stat, and one reads its first bytes up to a cap
 * with a single positioned read. Failures carry the OS error text.
 */
#include "audio/wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/fd.h"

namespace quarn::audio::wav_file {

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return fail(last_os_error_text());
    return static_cast<std::uint64_t>(info.st_size);
}

Result<std::string> read_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_os_error_text());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(last_os_error_text());
    // The buffer takes the smaller of the file size (a negative size counts as 0) and max_bytes,
    // so an empty file gives an empty string.
    std::string bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), max_bytes),
                      '\0');
    TRY(core::pread_exact(fd.get(), bytes, 0));
    return bytes;
}

}  // namespace quarn::audio::wav_file
