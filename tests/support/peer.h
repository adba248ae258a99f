#pragma once
// A test that cannot run for want of a peer (a sound server, a display, node, the built front end,
// a second volume) is skipped when run by hand and fails when QUARN_REQUIRE_PEERS=1, which CI sets:
// a broken peer never turns a suite green by skipping it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace quarn::testing {

inline bool peers_required() {
    const char* value = std::getenv("QUARN_REQUIRE_PEERS");
    return value && std::string_view(value) == "1";
}

}  // namespace quarn::testing

// Leaves the test (or its SetUp) saying which peer is missing and why; `why` is any expression a
// GoogleTest message takes.
#define QUARN_PEER_MISSING(why)                                                        \
    do {                                                                               \
        if (::quarn::testing::peers_required()) {                                      \
            GTEST_FAIL() << (why) << " (QUARN_REQUIRE_PEERS=1: every peer must start)"; \
        }                                                                              \
        GTEST_SKIP() << (why);                                                         \
    } while (false)
