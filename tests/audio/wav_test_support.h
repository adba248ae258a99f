#pragma once
// Helpers of the WAV track tests: raw file bytes, and what sox and ffprobe make of a file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quarn::audio::wav_test {

// The file's first max_bytes bytes (all of it by default).
std::string read_bytes(const std::filesystem::path& file, std::size_t max_bytes = SIZE_MAX);
void write_bytes(const std::filesystem::path& file, const std::string& bytes);
std::uint32_t u32_at(const std::string& bytes, std::size_t offset);

// A canonical 16-bit PCM header followed by data_bytes zero bytes.
std::string pcm16_file(std::uint32_t rate, std::uint16_t channels, std::uint32_t declared_data, std::size_t data_bytes);

struct PeerView {
    std::uint32_t sample_rate = 0;
    std::uint32_t channels = 0;
    std::uint64_t frames = 0;
    bool operator==(const PeerView&) const = default;
};

PeerView soxi_view(const std::filesystem::path& file);
PeerView ffprobe_view(const std::filesystem::path& file);

}  // namespace quarn::audio::wav_test
