/*
 * Runs to_utf8_lossy over a table of rows, each pairing raw bytes with the text expected back.
 * Valid input must come back unchanged, and each ill-formed part must become the replacement
 * sequence R.
 */
#include <gtest/gtest.h>

#include "store/utf8_lossy.h"

namespace quarn::local_store {
namespace {

struct LossyCase {
    std::string name;
    std::string bytes;
    std::string text;
    friend void PrintTo(const LossyCase& row, std::ostream* out) { *out << row.name; }
};

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachIllFormedSequenceOnce) { EXPECT_EQ(to_utf8_lossy(GetParam().bytes), GetParam().text); }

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

}  // namespace
}  // namespace quarn::local_store
