/*
 * Wraps one file descriptor in a move-only owner that closes it once, and loops the POSIX write,
 * pwrite and pread calls until the whole buffer is moved. Each loop retries a call interrupted by
 * a signal (EINTR), fails with the system's text on any other error, and fails with its own text
 * when a call moves zero bytes.
 */
#include "core/fd.h"

#include <unistd.h>

#include <cerrno>

namespace quarn::core {

void UniqueFd::reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
}

// release() empties the owner before ::close runs, so the destructor never closes it again; an
// interrupted close counts as success.
Result<void> UniqueFd::close() {
    if (m_fd < 0) return {};
    // The descriptor is gone whatever close answers; retrying could close another one.
    if (::close(release()) != 0 && errno != EINTR) return fail(last_os_error_text());
    return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(last_os_error_text());
        if (written == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Result<void> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(last_os_error_text());
        if (written == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(written));
        // Example: 10 bytes at offset 100 with 4 written leaves 6 bytes to write at offset 104.
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

Result<void> pread_exact(int fd, std::span<char> buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(last_os_error_text());
        if (got == 0) return fail("failed to fill whole buffer");
        done += static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace quarn::core
