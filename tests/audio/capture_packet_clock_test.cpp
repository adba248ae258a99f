// Packets of one stream placed by their frame counts, following the server's stamps only when
// they drift apart.

#include <gtest/gtest.h>

#include "audio/capture_packet_clock.h"

namespace quarn::audio {
namespace {

// For example, 1000 ms is 10,000,000 of these units.
constexpr std::uint64_t kMs = 10'000;  // 100-ns units

struct ClockCase {
    const char* name;
    std::uint64_t stamp_ms;  // the second packet's stamped end; the first ends at 1000 ms
    bool timestamp_error;
    std::uint64_t expected_ms;
};

class PacketClockCases : public ::testing::TestWithParam<ClockCase> {};

// 480 frames at 48000 Hz is 10 ms, so the second packet's end by frame count is 1000 + 10 = 1010
// ms.
TEST_P(PacketClockCases, PlaceTheSecondOf2PacketsOf10Ms) {
    PacketClock clock(48000);
    ASSERT_EQ(clock.end_100ns(1000 * kMs, 480, false), 1000 * kMs) << "the first packet keeps its stamp";
    EXPECT_EQ(clock.end_100ns(GetParam().stamp_ms * kMs, 480, GetParam().timestamp_error),
              GetParam().expected_ms * kMs);
}

// Frame count puts the second end at 1010. Stamps from 1003 to 1030 are replaced by 1010, 1031 (21
// ms late) and 980 (30 ms early) are followed, and a stamp flagged unreliable is kept as stamped.
INSTANTIATE_TEST_SUITE_P(All, PacketClockCases,
                         ::testing::Values(ClockCase{"OnTime", 1010, false, 1010},
                                           ClockCase{"JitterLate", 1016, false, 1010},
                                           ClockCase{"JitterEarly", 1003, false, 1010},
                                           ClockCase{"DriftAtTheLimit", 1030, false, 1010},
                                           ClockCase{"JumpFollowsTheStamp", 1031, false, 1031},
                                           ClockCase{"FarEarlyFollowsTheStamp", 980, false, 980},
                                           ClockCase{"UnreliableStampKept", 1016, true, 1016}),
                         [](const auto& info) { return std::string(info.param.name); });

// The flagged 1016 is kept, and the next packet starts afresh from its own stamp, 1027. The one
// after that, stamped 1039, is within tolerance, so it is placed at 1027 + 10 = 1037.
TEST(PacketClock, AfterAnUnreliableStampTheNextPacketStartsFromItsOwn) {
    PacketClock clock(48000);
    clock.end_100ns(1000 * kMs, 480, false);
    clock.end_100ns(1016 * kMs, 480, true);
    EXPECT_EQ(clock.end_100ns(1027 * kMs, 480, false), 1027 * kMs);
    EXPECT_EQ(clock.end_100ns(1039 * kMs, 480, false), 1037 * kMs);
}

}  // namespace
}  // namespace quarn::audio
