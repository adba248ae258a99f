#pragma once
// What the frame fuzzer checks of one input, shared with the corpus's regression test.

#include <string_view>

#include "core/result.h"

namespace quarn::feishu::ws::fuzzing {

// The input decodes and the frame survives encoding and decoding again unchanged, or decoding
// fails with one of the codec's own texts. Otherwise the error says what went wrong.
Result<void> check_frame(std::string_view data);

}  // namespace quarn::feishu::ws::fuzzing
