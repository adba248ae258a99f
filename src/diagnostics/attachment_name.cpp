/*
 * Checks a name byte by byte: 1 to 128 bytes, each an ASCII letter, digit, ".", "_" or "-".
 */
#include "diagnostics/attachment_name.h"

#include <cctype>

namespace quarn::diagnostics {

bool is_attachment_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (unsigned char c : name) {
        if (c >= 0x80 || !(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

}  // namespace quarn::diagnostics
