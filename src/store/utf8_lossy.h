#pragma once

#include <string>
#include <string_view>

namespace quarn::local_store {

// The bytes as UTF-8 text, each ill-formed sequence (its longest start of a valid sequence, or one
// byte) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace quarn::local_store
