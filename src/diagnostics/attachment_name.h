#pragma once

#include <string_view>

namespace quarn::diagnostics {

// A staged attachment's file name: 1 to 128 ASCII letters, digits, ".", "_" or "-".
bool is_attachment_name(std::string_view name);

}  // namespace quarn::diagnostics
