#pragma once
// File descriptors: one owner type, and whole writes and reads that ride out partial transfers and
// interruptions.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace quarn::core {

// Closes its descriptor once: on destruction, reset or close().
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1);
    // Closes now and reports what the close says (for a file just written, its last chance to fail).
    Result<void> close();

private:
    int m_fd = -1;
};

// Writes every byte at the descriptor's position.
Result<void> write_all(int fd, std::string_view bytes);

// Writes every byte at offset, leaving the descriptor's position alone.
Result<void> pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);

// Reads exactly buffer.size() bytes at offset; a file that ends first fails with
// "failed to fill whole buffer".
Result<void> pread_exact(int fd, std::span<char> buffer, std::uint64_t offset);

}  // namespace quarn::core
