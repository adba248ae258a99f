#include "vault/note_text.h"

#include "core/text.h"

namespace quarn::vault {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

// Needs offset < text.size(). Overlong forms, surrogates and values above 0x10FFFF give U+FFFD of
// one byte: C0 80 would decode to 0, which is below 0x80, so C0 alone is replaced and 80 is
// replaced on the next call.
DecodedChar decode_char(std::string_view text, std::size_t offset) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    if (lead < 0x80) return {lead, 1};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return {kReplacement, 1};
    }
    // A sequence cut off by the end of the text is replaced one byte at a time.
    if (offset + length > text.size()) return {kReplacement, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[offset + i]);
        if (!is_continuation(byte)) return {kReplacement, 1};
        value = (value << 6) | (byte & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {kReplacement, 1};
    return {value, length};
}

std::string_view trim_unicode(std::string_view text) { return core::trim_white_space(text); }

std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) offset += decode_char(text, offset).length;
    return text.substr(0, offset);
}

std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for_each_char(text, [&](char32_t, std::string_view) { ++count; });
    return count;
}

bool is_char_boundary(std::string_view text, std::size_t offset) {
    return offset >= text.size() || !is_continuation(static_cast<unsigned char>(text[offset]));
}

std::string ascii_alnum_prefix(std::string_view text, std::size_t count) {
    std::string prefix;
    for (char c : text) {
        if (prefix.size() == count) break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) prefix += c;
    }
    return prefix;
}

}  // namespace quarn::vault
