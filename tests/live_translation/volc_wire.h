#pragma once
// Volcengine response frames written by hand, byte by byte as the service sends them, so the
// reader is tested against the wire format rather than against its own generated code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::live_translation::testing {

inline std::string varint(std::uint64_t value) {
    std::string bytes;
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        bytes.push_back(static_cast<char>(byte));
    } while (value != 0);
    return bytes;
}
inline std::string key(std::uint32_t field, std::uint32_t wire) { return varint(field << 3 | wire); }
inline std::string bytes_field(std::uint32_t field, std::string_view content) {
    return key(field, 2) + varint(content.size()) + std::string(content);
}
inline std::string varint_field(std::uint32_t field, std::uint64_t value) { return key(field, 0) + varint(value); }

struct VolcResponse {
    std::uint32_t event = 0;
    std::string text;
    std::int64_t start = 0, end = 0;
    bool speaker_changed = false;
    std::optional<std::string> meta;
};
inline std::string encode(const VolcResponse& response) {
    std::string bytes;
    if (response.meta) bytes += bytes_field(1, *response.meta);
    bytes += varint_field(2, response.event);
    if (!response.text.empty()) bytes += bytes_field(4, response.text);
    if (response.start) bytes += varint_field(5, static_cast<std::uint64_t>(response.start));
    if (response.end) bytes += varint_field(6, static_cast<std::uint64_t>(response.end));
    if (response.speaker_changed) bytes += varint_field(7, 1);
    return bytes;
}

}  // namespace quarn::live_translation::testing
