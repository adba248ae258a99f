#include <gtest/gtest.h>

#include <limits>

#include "audio/timeline.h"

namespace quarn::audio {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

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
