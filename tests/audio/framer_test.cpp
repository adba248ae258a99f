/*
 * Tests PcmFramer, which takes float samples tagged with a millisecond position and emits
 * 320-sample, 16-bit frames 20 ms apart through a sink. The first push fixes the timeline origin.
 * Later pushes are appended when they start less than 20 ms after the buffered end; otherwise a
 * gap is reported and the hole is zero-filled. finish pads any partial frame with zeros and reset
 * starts a new origin. A table covers the timing cases, and separate tests check sample values,
 * byte order and event order.
 */
#include <gtest/gtest.h>

#include "audio/framer.h"
#include "signal_test_support.h"

namespace quarn::audio {
namespace {

using signal_test::CollectingSink;

// One call to push: a sample count and the millisecond position it claims.
struct Push {
    std::size_t samples;
    std::uint64_t position_ms;
};

// Expected outcome of one sequence: frame positions, reported gaps, and samples still buffered
// afterwards.
struct FramerCase {
    const char* name;
    std::vector<Push> pushes;
    bool finish;
    std::vector<std::uint64_t> frame_positions;
    std::vector<SignalGap> gaps;
    std::size_t pending_after;
};

TEST(PcmFramer, FramesHolesAndShutdownTable) {
    // Gaps of a System framer go to the `system_processed` track with reason `capture_gap`.
    const auto gap = [](std::uint64_t start, std::uint64_t end) {
        return SignalGap{"system_processed", start, end, "capture_gap"};
    };
    // Pending samples in the hole case: 100 + 380 zeros + 320 = 800, two 320-sample frames go out
    // and 160 remain; an overlapping or earlier push is appended at the buffered end instead of
    // moving the track.
    const FramerCase cases[] = {
        {"one frame", {{320, 0}}, false, {0}, {}, 0},
        {"a first packet at 35 ms fixes the origin", {{960, 35}}, false, {35, 55, 75}, {}, 0},
        {"19 ms after the end is appended without a gap", {{320, 0}, {320, 39}}, false, {0, 20}, {}, 0},
        {"20 ms after the end is a gap from the next frame", {{320, 0}, {320, 40}}, false, {0, 20, 40}, {gap(20, 40)}, 0},
        {"a gap with samples pending starts at the next frame", {{100, 0}, {320, 30}}, false, {0, 20}, {gap(0, 23)}, 160},
        {"an overlap is appended right after", {{320, 100}, {320, 90}}, false, {100, 120}, {}, 0},
        {"100 pending at stop give one padded frame", {{100, 0}}, true, {0}, {}, 0},
        {"nothing pending at stop gives nothing", {{320, 0}}, true, {0}, {}, 0},
        {"a push before the origin counts as the origin", {{320, 50}, {320, 10}}, false, {50, 70}, {}, 0},
    };
    // A fresh framer and sink per case keep the origin and buffered samples of one case out of the
    // next.
    for (const auto& c : cases) {
        PcmFramer framer(AudioSource::System);
        CollectingSink sink;
        for (const auto& push : c.pushes) framer.push(std::vector<float>(push.samples, 0.5f), push.position_ms, sink);
        if (c.finish) framer.finish(sink);
        std::vector<std::uint64_t> positions;
        for (const auto& frame : sink.frames) positions.push_back(frame.position_ms);
        EXPECT_EQ(positions, c.frame_positions) << c.name;
        EXPECT_EQ(sink.gaps, c.gaps) << c.name;
        EXPECT_EQ(framer.pending(), c.pending_after) << c.name;
    }
}

TEST(PcmFramer, HoleIsZeroFilledAndReportedBeforeItsFirstFrame) {
    PcmFramer framer(AudioSource::Mic);
    CollectingSink sink;
    framer.push(std::vector<float>(100, 0.5f), 0, sink);
    framer.push(std::vector<float>(320, -0.5f), 30, sink);
    // The gap event must reach the sink before the frames that contain its zero-filled hole.
    ASSERT_EQ(sink.order, (std::vector<std::string>{"gap", "frame", "frame"}));
    EXPECT_EQ(sink.gaps[0].track, "mic_processed");

    const auto samples = sink.frame_samples();
    // 100 pushed, 380 zeros of the hole, then the new samples.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // 0.5 maps to 16384; the 380 zeros after the first 100 samples end at index 480, where the
        // −0.5 samples (−16384) begin.
        const std::int16_t expected = i < 100 ? 16384 : i < 480 ? 0 : -16384;
        ASSERT_EQ(samples[i], expected) << i;
    }
}

TEST(PcmFramer, ShutdownPadsTheLastFrameWithZeros) {
    PcmFramer framer(AudioSource::Mic);
    CollectingSink sink;
    framer.push(std::vector<float>(100, 1.0f), 0, sink);
    EXPECT_TRUE(sink.frames.empty());
    framer.finish(sink);
    ASSERT_EQ(sink.frames.size(), 1u);
    const auto samples = frame_samples(sink.frames[0]);
    // Full-scale 1.0 converts to 32767, and the remaining 220 of the 320 samples are zero padding.
    EXPECT_EQ(std::count(samples.begin(), samples.begin() + 100, 32767), 100);
    EXPECT_EQ(std::count(samples.begin() + 100, samples.end(), 0), 220);
}

TEST(PcmFramer, FrameBytesAreLittleEndianSixteenBit) {
    PcmFramer framer(AudioSource::Mic);
    CollectingSink sink;
    std::vector<float> samples(320, 0.0f);
    samples[0] = 0.5f;   // 16384 = 0x4000
    samples[1] = -1.0f;  // -32767 = 0x8001
    framer.push(samples, 0, sink);
    ASSERT_EQ(sink.frames.size(), 1u);
    const auto& pcm = sink.frames[0].pcm;
    // Each sample is written low byte first, so 0x4000 gives 0x00 then 0x40.
    EXPECT_EQ(pcm[0], 0x00);
    EXPECT_EQ(pcm[1], 0x40);
    EXPECT_EQ(pcm[2], 0x01);
    EXPECT_EQ(pcm[3], 0x80);
}

// The 80 samples left over from the first push do not carry into the new origin: the second frame
// starts exactly at 5000, and no gap is reported for the jump.
TEST(PcmFramer, ResetStartsANewOrigin) {
    PcmFramer framer(AudioSource::Mic);
    CollectingSink sink;
    framer.push(std::vector<float>(400, 0.1f), 0, sink);
    framer.reset();
    framer.push(std::vector<float>(320, 0.1f), 5000, sink);
    ASSERT_EQ(sink.frames.size(), 2u);
    EXPECT_EQ(sink.frames[1].position_ms, 5000u);
    EXPECT_TRUE(sink.gaps.empty());
}

}  // namespace
}  // namespace quarn::audio
