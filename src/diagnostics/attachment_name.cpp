#include "diagnostics/diagnostics_text.h"

#include <algorithm>
#include <cctype>

namespace quarn::diagnostics {

std::string_view utf8_tail(std::string_view text, std::size_t take) {
    std::size_t start = text.size() - std::min(take, text.size());
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return text.substr(start);
}

bool is_attachment_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (unsigned char c : name) {
        if (c >= 0x80 || !(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

}  // namespace quarn::diagnostics
