// System randomness as tokens and UUIDs, and the comparison of secrets.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/random.h"

namespace quarn::core {
namespace {

// Asks for 64 tokens of 32 bytes each, and each must be 64 lower-case hex digits; a single repeat
// would shrink the set below 64.
TEST(Random, HexTokensHaveTwoDigitsPerByteAndDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string token = random_hex(32);
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(random_hex(0), "");
}

TEST(Random, UuidsAreVersionFourInLowerCase) {
    // The third group must start with version digit 4, and the fourth group must start with a
    // variant digit of 8, 9, a or b.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    }
}

TEST(Random, ConstantTimeComparisonIsEquality) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The last view is built with length 3 so it keeps the byte after the NUL. Texts of unequal
    // length must compare unequal even when one is a prefix of the other.
    for (const Case& c : {Case{"", "", true}, Case{"token", "token", true}, Case{"token", "tokeN", false},
                          Case{"token", "token ", false}, Case{"", "x", false}, Case{std::string_view("a\0b", 3), "a", false}})
        EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace quarn::core
