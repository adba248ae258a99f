#pragma once
// One fuzz input through the card's codec: the first byte picks the reader (a card message with
// its integer fields and record status, the advertisement's manufacturer data, streamed audio
// chunks, the key record), the rest is what the card or the user sent. Each reader's results are
// checked against the codec's own limits.

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace quarn::recording_card::fuzzing {

enum class Reader : std::uint8_t { message, advertisement, stream, key };
inline constexpr std::uint8_t kReaders = 4;

// Success, or the limit that a result broke.
Result<void> read_card_input(const std::uint8_t* data, std::size_t size);

}  // namespace quarn::recording_card::fuzzing
