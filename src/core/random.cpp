#include "core/random.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "core/thread.h"

namespace quarn::core {

void fill_random(std::span<std::byte> bytes) {
    while (!bytes.empty()) {
        ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            panic(fmt::format("getrandom failed: errno {}", errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(got));
    }
}

namespace {

void append_hex(std::string& text, std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", b);
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> random(bytes);
    fill_random(std::as_writable_bytes(std::span(random)));
    std::string text;
    text.reserve(2 * bytes);
    append_hex(text, random);
    return text;
}

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(std::as_writable_bytes(std::span(bytes)));
    bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
    bytes[8] = (bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        append_hex(text, std::span(bytes).subspan(i, 1));
    }
    return text;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Every byte of the longer text is visited, so the time does not say where they differ.
    const std::size_t length = std::max(a.size(), b.size());
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned char>(x ^ y);
    }
    return difference == 0;
}

}  // namespace quarn::core
