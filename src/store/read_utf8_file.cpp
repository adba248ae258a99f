/*
 * Reads a file's bytes whole through a descriptor closed on every return, and accepts them only as
 * valid UTF-8. A missing file gives no text rather than an error. Other open or read failures, and
 * the offset of the first invalid byte, become error texts.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "store/collection_file.h"
#include "store/utf8.h"

namespace quarn::local_store {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

Result<std::string> read_all(int fd) {
    std::string text;
    struct stat info {};
    // The fstat size only reserves space, and reading goes on until read returns zero, so a file
    // whose size changes meanwhile is still read to its end.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A read interrupted by a signal is retried rather than failed.
            if (errno == EINTR) continue;
            return fail(last_os_error_text());
        }
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

Result<std::optional<std::string>> read_utf8_file(const fs::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        return fail(last_os_error_text());
    }
    std::string text = TRY(read_all(fd.get()));
    if (auto bad = first_invalid_utf8(text))
        return fail(fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", *bad));
    return text;
}

}  // namespace quarn::local_store
