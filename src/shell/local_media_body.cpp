/*
 * Streams a byte range of an open file as a MediaBody. open_file_body reads the first piece, up to
 * 64 KiB, before returning, so an early read error fails the open rather than the stream. read
 * serves that buffer first, then reads the rest with pread at a tracked offset.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "shell/local_media_parts.h"

namespace quarn::shell::local_media {
namespace {

// The size of the first piece, read before the response is handed over.
constexpr std::uint64_t kFirstPieceBytes = 64 * 1024;

// Reads exactly buffer.size() bytes at offset; a short file is an error.
Result<void> read_exact(int fd, std::uint64_t offset, std::span<char> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
        // An interrupted pread is retried, and end of file before the buffer fills is reported as
        // an error.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(last_os_error_text());
        if (got == 0) return fail("failed to fill whole buffer");
        done += static_cast<std::size_t>(got);
    }
    return {};
}

class FileBody final : public MediaBody {
public:
    FileBody(int fd, std::uint64_t offset, std::uint64_t length)
        : m_fd(fd), m_offset(offset), m_left(length), m_first(std::min(length, kFirstPieceBytes)) {}
    // The body owns the descriptor, so it is closed even when open_file_body fails and drops the
    // body.
    ~FileBody() override { ::close(m_fd); }

    Result<void> read_first_piece() {
        TRY(read_exact(m_fd, m_offset, m_first));
        m_offset += m_first.size();
        m_left -= m_first.size();
        return {};
    }

    Result<std::size_t> read(std::span<char> buffer) override {
        if (m_first_sent < m_first.size()) {
            std::size_t n = std::min(buffer.size(), m_first.size() - m_first_sent);
            std::memcpy(buffer.data(), m_first.data() + m_first_sent, n);
            m_first_sent += n;
            // Swapping with an empty vector frees the piece once it is sent; m_first_sent then
            // exceeds the empty size, so later reads go to the file.
            if (m_first_sent == m_first.size()) std::vector<char>().swap(m_first);
            return n;
        }
        // E.g. for length 100000, the first piece takes 65536 and leaves 34464 for these reads;
        // zero means the range is done.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), m_left));
        if (n == 0) return std::size_t{0};
        TRY(read_exact(m_fd, m_offset, buffer.first(n)));
        m_offset += n;
        m_left -= n;
        return n;
    }

private:
    int m_fd;
    std::uint64_t m_offset;
    std::uint64_t m_left;
    std::vector<char> m_first;
    std::size_t m_first_sent = 0;
};

}  // namespace

Result<std::unique_ptr<MediaBody>> open_file_body(int fd, std::uint64_t offset, std::uint64_t length) {
    auto body = std::make_unique<FileBody>(fd, offset, length);
    TRY(body->read_first_piece());
    return std::unique_ptr<MediaBody>(std::move(body));
}

}  // namespace quarn::shell::local_media
