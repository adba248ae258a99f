#pragma once
// Randomness from the system's cryptographically secure source (tokens, request ids, record ids),
// and comparing secrets without leaking through timing where they differ.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quarn::core {

// Fills the bytes from getrandom(2); the system failing to give them is a panic.
void fill_random(std::span<std::byte> bytes);

// `bytes` random bytes as lower-case hexadecimal text (twice as many characters): tokens.
std::string random_hex(std::size_t bytes);

// A random (version 4) UUID, lower-case and hyphenated: 36 characters.
std::string new_uuid_v4();

// True when both texts hold the same bytes; the time taken depends on their lengths only.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quarn::core
