#pragma once
// Character-level text work of the note writers: Unicode scalar values and white space in UTF-8
// text, and the ASCII-letter-and-digit prefixes that short ids and clash suffixes are made of.

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn::vault {

// The text without Unicode white space at either end.
std::string_view trim_unicode(std::string_view text);
// The first `count` Unicode scalar values (all of the text when it has fewer).
std::string_view first_chars(std::string_view text, std::size_t count);
// The number of Unicode scalar values.
std::size_t char_count(std::string_view text);
// Calls f(c, bytes) for each scalar value in order; a byte that does not start a well-formed
// sequence counts as U+FFFD of one byte.
template <typename F>
void for_each_char(std::string_view text, F&& f);

// True when the byte at `offset` starts a character or lies at the end (a cut there keeps whole
// characters).
bool is_char_boundary(std::string_view text, std::size_t offset);
// The first `count` ASCII letters and digits of the text, in order.
std::string ascii_alnum_prefix(std::string_view text, std::size_t count);

// One UTF-8 sequence decoded at `offset`: the scalar value and its length in bytes.
struct DecodedChar {
    char32_t value;
    std::size_t length;
};
DecodedChar decode_char(std::string_view text, std::size_t offset);

template <typename F>
void for_each_char(std::string_view text, F&& f) {
    for (std::size_t offset = 0; offset < text.size();) {
        DecodedChar c = decode_char(text, offset);
        f(c.value, text.substr(offset, c.length));
        offset += c.length;
    }
}

}  // namespace quarn::vault
