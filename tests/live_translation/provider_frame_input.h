#pragma once
// One fuzz input through a provider's frame reader: the first byte picks the reader (Volcengine's
// protocol buffers, Tencent's strict JSON, DashScope's events), the rest is the received frame.

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace quarn::live_translation::fuzzing {

enum class Reader : std::uint8_t { volc, tencent, dashscope };

// The reader's failure text, or success (DashScope's reader never fails; it ignores what it
// cannot read).
Result<void> read_provider_frame(const std::uint8_t* data, std::size_t size);

}  // namespace quarn::live_translation::fuzzing
