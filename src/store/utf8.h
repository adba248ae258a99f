#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quarn::local_store {

// The offset of the first byte that does not start a well-formed UTF-8 sequence (overlong forms,
// surrogates and code points above U+10FFFF are ill-formed); none when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

}  // namespace quarn::local_store
