#include <gtest/gtest.h>

#include <limits>

#include "audio/timeline.h"

namespace quarn::audio {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMs = 10'000;  // 100-ns units

// Ends (in ms) that the clock gives 10 ms packets arriving at these instants (in ms).
std::vector<std::uint64_t> ends_for(const std::vector<std::uint64_t>& arrivals_ms) {
    PacketClock clock(48000);
    std::vector<std::uint64_t> ends;
    for (auto arrival : arrivals_ms) ends.push_back(clock.end_100ns(arrival * kMs, 480) / kMs);
    return ends;
}

std::vector<std::uint64_t> back_to_back(std::uint64_t first_end_ms, std::size_t count) {
    std::vector<std::uint64_t> ends;
    for (std::size_t i = 0; i < count; ++i) ends.push_back(first_end_ms + 10 * i);
    return ends;
}

TEST(PacketClock, PacketsFollowOneAnotherByTheirFrameCounts) {
    // Delivery jitters by up to 9 ms either way: the packets still lie back to back.
    std::vector<std::uint64_t> arrivals;
    for (std::uint64_t i = 0; i < 300; ++i) arrivals.push_back(1000 + 10 * i + (i * 7) % 10);
    EXPECT_EQ(ends_for(arrivals), back_to_back(1000, 300));
}

TEST(PacketClock, AStreamThatDeliversInBurstsAtItsStartIsNotAGap) {
    // A server waking up: one packet, nothing for 700 ms, then the 700 ms at once, then steady.
    std::vector<std::uint64_t> arrivals{1000};
    for (int i = 0; i < 70; ++i) arrivals.push_back(1700);
    for (std::uint64_t i = 1; i < 300; ++i) arrivals.push_back(1700 + 10 * i);
    EXPECT_EQ(ends_for(arrivals), back_to_back(1000, arrivals.size()));
}

TEST(PacketClock, LateDeliveryUnderLoadIsNotAGapAsLongAsSomePacketsComeInTime) {
    // Every packet but one in twenty comes 90 ms late: positions keep counting frames.
    std::vector<std::uint64_t> arrivals;
    for (std::uint64_t i = 0; i < 500; ++i) arrivals.push_back(1000 + 10 * i + (i % 20 == 0 ? 0 : 90));
    EXPECT_EQ(ends_for(arrivals), back_to_back(1000, 500));
    // A whole window 90 ms late stays within the limit too.
    arrivals.clear();
    for (std::uint64_t i = 0; i < 500; ++i) arrivals.push_back(1000 + 10 * i + (i < 100 ? 0 : 90));
    EXPECT_EQ(ends_for(arrivals), back_to_back(1000, 500));
}

TEST(PacketClock, AudioThatNeverCameShowsAsAJumpOnceAWholeWindowStaysBehind) {
    // 500 ms of audio vanish after 2 s: later packets arrive 500 ms behind their count. The
    // window that holds only such packets ends 1 s later, and the clock jumps there.
    std::vector<std::uint64_t> arrivals;
    for (std::uint64_t i = 0; i < 400; ++i) arrivals.push_back(1000 + 10 * i + (i < 200 ? 0 : 500));
    const auto ends = ends_for(arrivals);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_EQ(ends[i], 1000 + 10 * i) << i;
    for (std::size_t i = 300; i < 400; ++i) ASSERT_EQ(ends[i], 1500 + 10 * i) << i;
}

TEST(PacketClock, LostFramesMoveTheNextPacketOn) {
    PacketClock clock(48000);
    EXPECT_EQ(clock.end_100ns(1000 * kMs, 480), 1000 * kMs);
    clock.skip(4800);
    EXPECT_EQ(clock.end_100ns(1020 * kMs, 480), 1110 * kMs);
    EXPECT_EQ(clock.end_100ns(1030 * kMs, 480), 1120 * kMs);
}

TEST(PacketSpan, TimelineArithmeticTable) {
    const struct {
        const char* name;
        ClockAnchor anchor;
        std::uint64_t position_100ns, frames;
        std::uint32_t rate;
        PacketSpan expected;
    } rows[] = {
        {"10 ms packet ending 200 ms after the anchor", {10'000'000, 0, 0}, 2'000'000, 480, 48000, {190, 200}},
        {"anchor on a nanosecond clock", {1'000'000'000, 1'000'000'000, 5000}, 15'000'000, 441, 44100, {5490, 5500}},
        {"a position before the anchor counts as the anchor", {10'000'000, 5'000'000, 700}, 1'000'000, 480, 48000,
         {690, 700}},
        {"a duration longer than the timeline saturates at 0", {10'000'000, 0, 3}, 0, 4800, 48000, {0, 3}},
        {"fractions truncate", {10'000'000, 0, 0}, 15'999, 1, 48000, {1, 1}},
        {"an absurd position saturates at the maximum", {1, 0, kMax}, kMax, 0, 48000, {kMax, kMax}},
        {"a rate of 0 gives an empty start", {10'000'000, 0, 0}, 100'000, 10, 0, {0, 10}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(packet_span(row.anchor, row.position_100ns, row.frames, row.rate), row.expected) << row.name;
}

TEST(PacketSpan, SteadyClockPacketsLandOnTheTimeline) {
    const auto opened = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
    const ClockAnchor anchor = steady_clock_anchor(opened, 7000);
    const auto end = opened + std::chrono::milliseconds(250);
    EXPECT_EQ(packet_span(anchor, steady_clock_position_100ns(end), 480, 48000), (PacketSpan{7240, 7250}));
}

TEST(PacketTimeline, GapRulesTable) {
    struct Packet {
        PacketSpan span;
        bool timestamp_error;
    };
    const struct {
        const char* name;
        AudioSource source;
        std::vector<Packet> packets;
        std::vector<SignalGap> expected;
    } rows[] = {
        {"26 ms after the previous end is a position jump",
         AudioSource::Mic,
         {{{0, 10}, false}, {{36, 46}, false}},
         {{"mic_raw", 10, 36, "device_position_jump"}}},
        {"25 ms after it is not", AudioSource::Mic, {{{0, 10}, false}, {{35, 45}, false}}, {}},
        {"the first packet of a stream life never jumps", AudioSource::System, {{{5000, 5010}, false}}, {}},
        {"a timestamp error spans the packet and skips the jump check",
         AudioSource::System,
         {{{0, 10}, false}, {{100, 110}, true}},
         {{"system_raw", 100, 110, "timestamp_error"}}},
        {"an empty flagged packet records nothing", AudioSource::System, {{{50, 50}, true}}, {}},
        {"overlapping packets record nothing", AudioSource::Mic, {{{0, 10}, false}, {{5, 15}, false}}, {}},
    };
    for (const auto& row : rows) {
        PacketTimeline timeline(row.source);
        std::vector<SignalGap> gaps;
        for (const auto& packet : row.packets)
            if (auto gap = timeline.place(packet.span, packet.timestamp_error)) gaps.push_back(*gap);
        EXPECT_EQ(gaps, row.expected) << row.name;
    }
}

TEST(PacketTimeline, ReconnectGapFollowsTheLastPacketUntilTheNextOpen) {
    PacketTimeline timeline(AudioSource::Mic);
    EXPECT_FALSE(timeline.reconnect_gap());
    timeline.place({100, 120}, false);
    const SignalGap expected{"mic_raw", 120, 1120, "device_reconnect"};
    // Every failed attempt reports the same interval; the manifest keeps it once.
    EXPECT_EQ(timeline.reconnect_gap(), expected);
    EXPECT_EQ(timeline.reconnect_gap(), expected);
    timeline.restart();
    EXPECT_FALSE(timeline.reconnect_gap());
    // A new stream life does not jump from the old one's end.
    EXPECT_FALSE(timeline.place({9000, 9010}, false));
}

}  // namespace
}  // namespace quarn::audio
