/*
 * Checks that first_invalid_utf8 gives the byte offset where the first ill-formed sequence starts,
 * or nullopt for well-formed text, over a table of valid and invalid inputs.
 */
#include <gtest/gtest.h>

#include "store/utf8.h"

namespace quarn::local_store {
namespace {

TEST(Utf8, FirstInvalidByte) {
    struct Case {
        const char* name;
        std::string_view text;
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
        // The offset points at the start of the bad sequence, not the byte where it goes wrong:
        // "ok" followed by a cut-short sequence reports 2, where its lead byte sits.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_invalid_utf8(c.text), c.invalid_at);
    }
}

}  // namespace
}  // namespace quarn::local_store
