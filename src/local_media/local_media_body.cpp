#include <algorithm>
#include <cstring>
#include <vector>

#include "core/fd.h"
#include "local_media/local_media_parts.h"

namespace quarn::local_media {
namespace {

// The size of the first piece, read before the response is handed over: a page is enough to find
// a file that cannot be read, and little enough to cost nothing when the body goes by sendfile.
constexpr std::uint64_t kFirstPieceBytes = 4 * 1024;

class FileBody final : public MediaBody {
public:
    FileBody(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length)
        : m_fd(std::move(fd)), m_offset(offset), m_left(length), m_first(std::min(length, kFirstPieceBytes)) {}

    Result<void> read_first_piece() {
        TRY(core::pread_exact(m_fd.get(), m_first, m_offset));
        m_offset += m_first.size();
        m_left -= m_first.size();
        return {};
    }

    Result<std::size_t> read(std::span<char> buffer) override {
        if (m_first_sent < m_first.size()) {
            std::size_t n = std::min(buffer.size(), m_first.size() - m_first_sent);
            std::memcpy(buffer.data(), m_first.data() + m_first_sent, n);
            m_first_sent += n;
            if (m_first_sent == m_first.size()) {
                std::vector<char>().swap(m_first);
                m_first_sent = 0;
            }
            return n;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), m_left));
        if (n == 0) return std::size_t{0};
        TRY(core::pread_exact(m_fd.get(), buffer.first(n), m_offset));
        m_offset += n;
        m_left -= n;
        return n;
    }

    // Everything not handed out yet, the unsent part of the first piece included, goes
    // straight from the file: the piece lies in the file just before m_offset.
    std::optional<FileSpan> take_file_rest() override {
        const std::uint64_t unsent = m_first.size() - m_first_sent;
        if (unsent + m_left == 0) return std::nullopt;
        FileSpan rest{m_fd.get(), m_offset - unsent, unsent + m_left};
        std::vector<char>().swap(m_first);
        m_first_sent = 0;
        m_offset += m_left;
        m_left = 0;
        return rest;
    }

private:
    core::UniqueFd m_fd;
    std::uint64_t m_offset;
    std::uint64_t m_left;
    std::vector<char> m_first;
    std::size_t m_first_sent = 0;
};

}  // namespace

Result<std::unique_ptr<MediaBody>> open_file_body(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length) {
    auto body = std::make_unique<FileBody>(std::move(fd), offset, length);
    TRY(body->read_first_piece());
    return std::unique_ptr<MediaBody>(std::move(body));
}

}  // namespace quarn::local_media
