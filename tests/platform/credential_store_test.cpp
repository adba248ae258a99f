/*
 * Tests the credential store through its in-memory backend: missing entries, replacing and
 * deleting, length limits on account and value, and backend errors. The parameterised rows check
 * that an oversized account or value is refused with an exact message, and that nothing reaches
 * the backend when it is refused. Failures configured with fail_with come back from each call
 * unchanged.
 */
#include <gtest/gtest.h>

#include "platform/credential_store.h"

namespace quarn::platform {
namespace {

const std::string kAccountLimitText = "Attribute 'user' is longer than platform limit of 513 chars";
const std::string kValueLimitText = "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars";

// A missing entry is a success holding an empty value, not an error, and deleting it succeeds too.
TEST(CredentialStore, MissingEntryReadsAsNoneAndDeletesCleanly) {
    MemoryCredentialStore store;
    auto secret = store.get_password("never-set");
    ASSERT_TRUE(secret) << secret.error();
    EXPECT_FALSE(*secret);
    EXPECT_TRUE(store.delete_password("never-set"));
}

TEST(CredentialStore, SetReplacesAndDeleteRemoves) {
    MemoryCredentialStore store;
    ASSERT_TRUE(store.set_password("acct", "first"));
    ASSERT_TRUE(store.set_password("acct", "second"));
    EXPECT_EQ(store.get_password("acct").value(), "second");
    ASSERT_TRUE(store.delete_password("acct"));
    EXPECT_FALSE(store.get_password("acct").value());
}

struct LimitCase {
    std::string name;
    std::string account;
    std::string value;
    std::string error;  // empty: accepted
    // Prints only the row's name, so a failure report does not dump the long account or value
    // strings.
    friend void PrintTo(const LimitCase& row, std::ostream* out) { *out << row.name; }
};

class CredentialLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CredentialLimits, AreCheckedBeforeTheBackend) {
    const LimitCase& row = GetParam();
    MemoryCredentialStore store;
    auto written = store.set_password(row.account, row.value);
    if (row.error.empty()) {
        EXPECT_TRUE(written) << written.error();
        return;
    }
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), row.error);
    // No backend write counted proves the limit was checked before anything was stored.
    EXPECT_EQ(store.writes(), 0u);
}

// Joins count copies of unit; the rows use it with multibyte units, so byte and unit counts differ
// from count.
std::string repeat(std::string_view unit, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// The account limit counts bytes: 257 two-byte units make 514 bytes and are refused like 514 ASCII
// bytes. The value limit counts UTF-16 units: 640 four-byte units at two units each make 1280 and
// pass, while 641 make 1282 and fail.
INSTANTIATE_TEST_SUITE_P(
    Rows, CredentialLimits,
    ::testing::Values(LimitCase{"account_513_bytes", std::string(513, 'a'), "v", ""},
                      LimitCase{"account_514_bytes", std::string(514, 'a'), "v", kAccountLimitText},
                      LimitCase{"account_multibyte_over", repeat("\xC3\xA9", 257), "v", kAccountLimitText},
                      LimitCase{"value_1280_units", "a", std::string(1280, 'x'), ""},
                      LimitCase{"value_1281_units", "a", std::string(1281, 'x'), kValueLimitText},
                      // Three UTF-8 bytes, one UTF-16 unit each.
                      LimitCase{"value_1280_cjk", "a", repeat("\xE5\xAF\x86", 1280), ""},
                      // Four UTF-8 bytes, two UTF-16 units each.
                      LimitCase{"value_641_astral", "a", repeat("\xF0\x9F\x94\x91", 641), kValueLimitText},
                      LimitCase{"value_640_astral", "a", repeat("\xF0\x9F\x94\x91", 640), ""}),
    [](const auto& info) { return info.param.name; });

// Reads and deletes refuse an over-long account with the same message as writes.
TEST(CredentialStore, AccountLimitAppliesToReadsAndDeletes) {
    MemoryCredentialStore store;
    EXPECT_EQ(store.get_password(std::string(514, 'a')).error(), kAccountLimitText);
    EXPECT_EQ(store.delete_password(std::string(514, 'a')).error(), kAccountLimitText);
}

TEST(CredentialStore, BackendFailureIsPassedOnUnchanged) {
    MemoryCredentialStore store;
    store.fail_with("Platform secure storage failure: boom");
    EXPECT_EQ(store.get_password("a").error(), "Platform secure storage failure: boom");
    EXPECT_EQ(store.set_password("a", "b").error(), "Platform secure storage failure: boom");
}

}  // namespace
}  // namespace quarn::platform
