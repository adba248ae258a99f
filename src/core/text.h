#pragma once
// Bytes as text: UTF-8 well-formedness, white space, lossy decoding, and percent-coding.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::core {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // 0: no well-formed sequence starts here
};

// The well-formed UTF-8 sequence starting at text[at] (overlong forms, surrogates, code points above
// U+10FFFF and sequences cut short are ill-formed).
CodePoint code_point_at(std::string_view text, std::size_t at);

// Unicode's White_Space property.
bool is_unicode_whitespace(char32_t c);

// The offset of the first byte that does not start a well-formed sequence; none when the whole
// text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// True when the text is empty or holds only white space in Unicode's sense (the White_Space
// property: ASCII blanks and controls, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), as trimming does; ill-formed bytes are not white space.
bool is_blank_text(std::string_view text);

// The first `count` characters of UTF-8 text (each lead byte with the continuation bytes after it);
// the whole text when it has fewer.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The last at most `take` bytes of UTF-8 text, moved forward to the next character's first byte.
std::string_view utf8_tail(std::string_view text, std::size_t take);

// The last `count` characters of UTF-8 text; the whole text when it has fewer.
std::string_view utf8_suffix(std::string_view text, std::size_t count);

// The text without white space (as above) at either end.
std::string_view trim_white_space(std::string_view text);
// The text without white space at its end; white space at its start stays.
std::string_view trim_white_space_end(std::string_view text);

// Every occurrence of `from` replaced by `to`, left to right, without overlaps; an empty `from`
// leaves the text as it is.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The bytes as UTF-8 text, each ill-formed sequence (its longest start of a valid sequence, or one
// byte) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Every "%XY" (two hex digits) becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Every byte but the unreserved characters of RFC 3986 (ASCII letters, digits, "-", ".", "_", "~")
// as "%XY" with upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

// One URL path segment: controls, space, '"', '#', '%', '/', '<', '>', '?', '\\', '`', '{', '}',
// DEL and every byte from 0x80 become "%XY" (upper-case hex), so a "/" never separates segments.
std::string percent_encode_segment(std::string_view segment);

}  // namespace quarn::core
