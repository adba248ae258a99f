/*
 * Builds a random version 4 UUID from 16 bytes, read as four 32-bit words from a per-thread
 * random_device, then forces the version and variant bits and prints lower-case hex in 8-4-4-4-12
 * groups.
 */
#include "storage/uuid.h"

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace quarn::storage {

std::string new_uuid_v4() {
    static thread_local std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
    bytes[8] = (bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

}  // namespace quarn::storage
