#pragma once

#include <string>
#include <string_view>

namespace quarn::diagnostics {

// The last at most `take` bytes of text, moved forward to the next character start.
std::string_view utf8_tail(std::string_view text, std::size_t take);
// A staged attachment's file name: 1 to 128 ASCII letters, digits, ".", "_" or "-".
bool is_attachment_name(std::string_view name);

}  // namespace quarn::diagnostics
