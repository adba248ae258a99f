/*
 * Tests the UTF-8 and text helpers: the offset of the first invalid byte, lossy repair with a
 * replacement character, percent encoding and decoding, prefix, tail and suffix counted in
 * characters, trimming and blank tests with Unicode white space, and replacement without overlaps.
 * Most tests loop over case tables, and SCOPED_TRACE names the failing row. The lossy rows use a
 * value-parameterised suite whose test names come from each row's name.
 */
#include <gtest/gtest.h>

#include "core/text.h"

namespace quarn::core {
namespace {

TEST(Utf8, FirstInvalidByte) {
    struct Case {
        const char* name;
        std::string_view text;
        // nullopt means the whole text is well-formed; otherwise this is the byte offset where the
        // first ill-formed sequence starts. For example, in "x\xE0\x9F\xBF" the E0 lead needs a
        // second byte from A0, so the overlong sequence starts at offset 1.
        std::optional<std::size_t> invalid_at;
    } cases[] = {
        {"empty", "", std::nullopt},
        {"ascii and every sequence length", "a\xC3\xA9\xE4\xBC\x9A\xF0\x9F\x8E\x99", std::nullopt},
        {"highest code point", "\xF4\x8F\xBF\xBF", std::nullopt},
        {"lone continuation", "ab\x80", 2},
        {"two-byte overlong", "\xC1\xBF", 0},
        {"three-byte overlong", "x\xE0\x9F\xBF", 1},
        {"four-byte overlong", "\xF0\x8F\xBF\xBF", 0},
        {"surrogate", "\xED\xBF\xBF", 0},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
        {"lead byte F5", "\xF5\x80\x80\x80", 0},
        {"cut short at the end", "ok\xE4\xBC", 2},
        {"missing continuation", "\xE4\x41\x9A", 0},
        {"byte FF", "\xFF", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_invalid_utf8(c.text), c.invalid_at);
    }
}

// PrintTo makes gtest show only the row name when a parameter is printed, not the raw bytes.
struct LossyCase {
    std::string name;
    std::string bytes;
    std::string text;
    friend void PrintTo(const LossyCase& row, std::ostream* out) { *out << row.name; }
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

// An incomplete but valid-so-far prefix counts as one sequence: E5 AF followed by "x" gives one R.
// A lead byte whose next byte cannot follow it is replaced alone, so ED A0 80 gives three R.
TEST_P(Utf8Lossy, ReplacesEachIllFormedSequenceOnce) { EXPECT_EQ(to_utf8_lossy(GetParam().bytes), GetParam().text); }

// The UTF-8 encoding of U+FFFD, the replacement character each ill-formed sequence becomes.
const std::string R = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Rows, Utf8Lossy,
    ::testing::Values(LossyCase{"empty", "", ""}, LossyCase{"ascii", "abc", "abc"},
                      LossyCase{"valid_multibyte", "\xC3\xA9\xE5\xAF\x86\xF0\x9F\x94\x91", "\xC3\xA9\xE5\xAF\x86\xF0\x9F\x94\x91"},
                      LossyCase{"latin1", "caf\xE9!", "caf" + R + "!"},
                      LossyCase{"lone_continuations", "\x80\x80", R + R},
                      LossyCase{"truncated_three_byte", "\xE5\xAF" "x", R + "x"},
                      LossyCase{"truncated_at_end", "a\xF0\x9F\x94", "a" + R},
                      LossyCase{"surrogate", "\xED\xA0\x80", R + R + R},
                      LossyCase{"overlong", "\xC0\xAF", R + R},
                      LossyCase{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                      LossyCase{"lead_then_lead", "\xE5\xE5\xAF\x86", R + "\xE5\xAF\x86"}),
    [](const auto& info) { return info.param.name; });

// Hex digits are read in either case (%e4 and %BD). A % without two hex digits after it, as in
// "100%" or "%zz", is copied unchanged.
TEST(PercentDecode, DecodesHexPairsAndKeepsTheRest) {
    EXPECT_EQ(percent_decode("a%20b%2Fc%e4%BD%A0"), "a b/c\xE4\xBD\xA0");
    EXPECT_EQ(percent_decode("100%"), "100%");
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

// The count is in characters, so two three-byte characters give six bytes. A count past the end
// returns the whole text.
TEST(Utf8Prefix, CountsCharactersNotBytes) {
    EXPECT_EQ(utf8_prefix("abc", 2), "ab");
    EXPECT_EQ(utf8_prefix("\xE4\xBD\xA0\xE5\xA5\xBDx", 2), "\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
    EXPECT_EQ(utf8_prefix("", 3), "");
    EXPECT_EQ(utf8_prefix("abc", 0), "");
}

// The count is a byte budget from the end, and the result starts on a character boundary. In "ab"
// plus one three-byte character, the last 2 bytes start inside that character, so the result is
// empty; the last 3 bytes give the whole character.
TEST(Utf8Tail, StartsOnACharacter) {
    EXPECT_EQ(utf8_tail("ab\xE4\xB8\xAD", 2), "");
    EXPECT_EQ(utf8_tail("ab\xE4\xB8\xAD", 3), "\xE4\xB8\xAD");
    EXPECT_EQ(utf8_tail("abc", 10), "abc");
}

// Counts whole characters back from the end, so one character of a four-byte sequence returns all
// four bytes.
TEST(Utf8Suffix, CountsCharactersFromTheEnd) {
    EXPECT_EQ(utf8_suffix("abc", 2), "bc");
    EXPECT_EQ(utf8_suffix("x\xE4\xBD\xA0\xE5\xA5\xBD", 2), "\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(utf8_suffix("x\xF0\x9F\x8E\xA4", 1), "\xF0\x9F\x8E\xA4");
    EXPECT_EQ(utf8_suffix("ab", 5), "ab");
    EXPECT_EQ(utf8_suffix("abc", 0), "");
    EXPECT_EQ(utf8_suffix("", 3), "");
}

// trim_white_space cuts both ends and trim_white_space_end only the end. Unicode spaces such as
// U+3000 and U+00A0 count as white space, as do CR and LF.
TEST(TrimWhiteSpace, BothEndsOrTheEndAlone) {
    struct Case {
        std::string_view text, both, end;
    } cases[] = {
        {"", "", ""},
        {"  x  ", "x", "  x"},
        {"\u3000a b\u00A0\r\n", "a b", "\u3000a b"},
        {" \t ", "", ""},
        {"\xA0 x", "\xA0 x", "\xA0 x"},  // an ill-formed byte is not white space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim_white_space(c.text), c.both);
        EXPECT_EQ(trim_white_space_end(c.text), c.end);
    }
}

// Only A-Z, a-z, 0-9 and -._~ pass through. Every other byte, including NUL, DEL and non-ASCII
// bytes, becomes % and two upper-case hex digits. Decoding the result gives back the input, even
// with a byte that is not UTF-8.
TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("a b/c+d=e&f?%"), "a%20b%2Fc%2Bd%3De%26f%3F%25");
    EXPECT_EQ(percent_encode("\xE4\xBD\xA0\x7F"), "%E4%BD%A0%7F");
    EXPECT_EQ(percent_encode(std::string_view("\0", 1)), "%00");
    EXPECT_EQ(percent_decode(percent_encode("k=v&\xFF")), "k=v&\xFF");
}

// Empty text is blank. Zero-width space and the byte-order mark are not white space, and neither
// is an ill-formed byte.
TEST(Utf8, BlankMeansOnlyUnicodeWhiteSpace) {
    struct Case {
        const char* name;
        std::string_view text;
        bool blank;
    } cases[] = {
        {"empty", "", true},
        {"ASCII blanks and controls", " \t\n\v\f\r", true},
        {"ideographic spaces", "\u3000\u3000", true},
        {"no-break, en quad, hair, line and paragraph separators", "\u00A0\u2000\u200A\u2028\u2029", true},
        {"next line, ogham, narrow and medium spaces", "\u0085\u1680\u202F\u205F", true},
        {"zero width space is not white space", "\u200B", false},
        {"byte-order mark is not white space", "\uFEFF", false},
        {"a letter among spaces", "\u3000a\u3000", false},
        {"ill-formed byte", " \xA0 ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_blank_text(c.text), c.blank);
    }
}

// After each match the scan resumes past it: "aaa" with "aa" replaced becomes "b" plus the
// leftover "a". An empty pattern leaves the text unchanged.
TEST(ReplaceAll, LeftToRightWithoutOverlaps) {
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace_all("x.y.z", ".", "::"), "x::y::z");
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(replace_all("", "a", "b"), "");
}

}  // namespace
}  // namespace quarn::core
