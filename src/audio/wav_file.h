#pragma once
// File steps shared by the WAV writer and the header tools: each returns the OS error text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace quarn::audio::wav_file {

// Closes the descriptor it owns.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return m_fd; }
    int release();

private:
    int m_fd;
};

Result<std::uint64_t> file_length(const std::filesystem::path& path);
// Reads up to max_bytes from the start of the file (SIZE_MAX: all of it).
Result<std::string> read_prefix(const std::filesystem::path& path, std::size_t max_bytes);
// Writes all of data at offset, retrying short writes.
Result<void> write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace quarn::audio::wav_file
