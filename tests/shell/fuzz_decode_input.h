#pragma once
// One fuzz input through the argument decoder: the first line names the command (an unknown name
// picks a row of the table), the rest is the body: JSON when it parses, raw bytes otherwise. Every
// front-end argument is decoded in order, as the dispatcher does, until the first failure.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace quarn::shell::fuzzing {

// The failure text of the first argument that did not decode, or success.
Result<void> decode_fuzz_input(const std::uint8_t* data, std::size_t size);

}  // namespace quarn::shell::fuzzing
