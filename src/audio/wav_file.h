#pragma once
// File steps shared by the WAV writer, the header tools and the manifest reader; each returns the
// OS error text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.h"

namespace quarn::audio {

// Log module of the WAV track layer (target quarn_app::audio_contract::wav).
inline constexpr const char* kWavLogModule = "audio_contract::wav";

namespace wav_file {

Result<std::uint64_t> file_length(const std::filesystem::path& path);
// Reads up to max_bytes from the start of the file (SIZE_MAX: all of it).
Result<std::string> read_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// The bytes of samples as they lie in memory, for the descriptor writes.
template <typename T>
    requires std::is_trivially_copyable_v<T>
std::string_view as_bytes(std::span<const T> values) {
    return {reinterpret_cast<const char*>(values.data()), values.size_bytes()};
}
template <typename T, std::size_t N>
std::string_view as_bytes(std::span<T, N> values) {
    return as_bytes(std::span<const T>(values.data(), values.size()));
}

}  // namespace wav_file
}  // namespace quarn::audio
