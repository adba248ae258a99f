#include "core/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <vector>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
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

std::string random_hex(std::size_t bytes) {
    std::vector<std::uint8_t> random(bytes);
    fill_random(std::as_writable_bytes(std::span(random)));
    std::string text;
    text.reserve(2 * bytes);
    for (std::uint8_t b : random) fmt::format_to(std::back_inserter(text), "{:02x}", b);
    return text;
}

std::string new_uuid_v4() {
    // Boost's generator draws from getrandom(2) too; it throws only when the system gives no bytes.
    try {
        return boost::uuids::to_string(boost::uuids::random_generator()());
    } catch (const std::exception& error) {
        panic(fmt::format("no randomness for a UUID: {}", error.what()));
    }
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
