#pragma once

#include <string>
#include <string_view>

namespace quarn::local_store {

// Every "%XY" (two hex digits) becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace quarn::local_store
