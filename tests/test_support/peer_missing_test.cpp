// A missing peer skips a test run by hand and fails it under QUARN_REQUIRE_PEERS=1.

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/env_guard.h"
#include "support/peer.h"

namespace quarn::testing {
namespace {

// The macro is called in its own void function because skipping or failing returns from the
// function it is in. The message is built at run time to show a std::string is accepted.
void leave_for_want_of_a_daemon() { QUARN_PEER_MISSING(std::string("no daemon: ") + "it did not start"); }

std::vector<::testing::TestPartResult> outcome_with(const char* require_peers) {
    // Created before the variable is changed.
    EnvGuard guard("QUARN_REQUIRE_PEERS");
    if (require_peers) {
        ::setenv("QUARN_REQUIRE_PEERS", require_peers, 1);
    } else {
        ::unsetenv("QUARN_REQUIRE_PEERS");
    }
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        leave_for_want_of_a_daemon();
    }
    std::vector<::testing::TestPartResult> outcome;
    for (int i = 0; i < results.size(); ++i) outcome.push_back(results.GetTestPartResult(i));
    return outcome;
}

TEST(PeerMissing, SkipsTheTestWhenPeersAreNotRequired) {
    // Unset, empty, "0" and "yes" all lead to a skip; none of them requires peers.
    for (const char* value : {static_cast<const char*>(nullptr), "", "0", "yes"}) {
        auto results = outcome_with(value);
        ASSERT_EQ(results.size(), 1u) << (value ? value : "(unset)");
        EXPECT_TRUE(results[0].skipped());
        EXPECT_STREQ(results[0].message(), "no daemon: it did not start");
    }
}

TEST(PeerMissing, FailsTheTestWhenCiRequiresPeers) {
    auto results = outcome_with("1");
    ASSERT_EQ(results.size(), 1u);
    // Fatal, so a missing peer stops the test when peers are required.
    EXPECT_TRUE(results[0].fatally_failed());
    EXPECT_THAT(results[0].message(),
                ::testing::HasSubstr("no daemon: it did not start (QUARN_REQUIRE_PEERS=1: every peer must start)"));
}

}  // namespace
}  // namespace quarn::testing
