/*
 * Checks SourceSignalPath, which turns one source's device packets into 48 kHz raw samples, 16 kHz
 * frames or echo blocks, levels and gap reports, all handed to a sink. restart sets the device
 * format and the timing of a stream life and comes before process; finish flushes what is left.
 * The tests feed packets timed on a 100-ns clock and read back what CollectingSink gathered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "audio/signal_source_path.h"
#include "signal_test_support.h"

namespace quarn::audio {
namespace {

using signal_test::CollectingSink;

// channels[0] sets the frame count, so every channel must be at least that long.
std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
    std::vector<float> out;
    for (std::size_t f = 0; f < channels[0].size(); ++f)
        for (const auto& channel : channels) out.push_back(channel[f]);
    return out;
}

std::vector<std::byte> f32_bytes(std::span<const float> samples) {
    std::vector<std::byte> out(samples.size_bytes());
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// Feeds interleaved f32 audio as packets of `packet_frames`, each placed where it ends on a
// 100-ns clock that started with the stream.
void feed(SourceSignalPath& path, const std::vector<float>& interleaved, std::uint16_t channels, std::uint32_t rate,
          std::size_t packet_frames, CollectingSink& sink) {
    const std::size_t frames = interleaved.size() / channels;
    for (std::size_t at = 0; at < frames; at += packet_frames) {
        const std::size_t n = std::min(packet_frames, frames - at);
        const auto bytes = f32_bytes(std::span(interleaved).subspan(at * channels, n * channels));
        // The end is the whole frames delivered so far in 100-ns ticks, e.g. 480 frames at 48 kHz
        // end at 100,000. The fourth packet field flags silence and the fifth a timestamp error.
        const std::uint64_t end_100ns = (at + n) * 10'000'000ull / rate;
        path.process({bytes, n, end_100ns, false, false}, sink);
    }
}

// Takes every channels-th sample starting from offset c.
std::vector<std::int16_t> channel_of(const std::vector<std::int16_t>& interleaved, std::size_t channels, std::size_t c) {
    std::vector<std::int16_t> out;
    for (std::size_t i = c; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

// Compares a track's samples with the expected signal, allowing the linear-interpolation error.
void expect_close(const std::vector<std::int16_t>& got, const std::vector<float>& expected, int tolerance, const char* what) {
    // The track may be up to two samples short, and the last two expected samples are skipped,
    // since interpolation holds back samples at the end. The tolerance is in 16-bit steps against
    // expected × 32767.
    ASSERT_GE(got.size(), expected.size() - 2) << what;
    for (std::size_t i = 0; i + 2 < expected.size() && i < got.size(); ++i)
        ASSERT_NEAR(got[i], expected[i] * 32767.0f, tolerance) << what << " at " << i;
}

// The third config value turns the raw track on; with an empty timing the stream starts at 0 ms.
TEST(SourceSignalPath, FortyEightKilohertzStereoGoesThroughUnchanged) {
    SourceSignalPath path({AudioSource::System, SignalRoute::Frames, true});
    path.restart({DeviceSampleFormat::F32, 48000, 2}, {});
    const auto left = signal_test::sine(4800, 48000, 440, 0.5f);
    const auto right = signal_test::sine(4800, 48000, 1000, 0.25f);
    const auto input = interleave({left, right});
    CollectingSink sink;
    feed(path, input, 2, 48000, 480, sink);

    std::vector<std::int16_t> expected_raw;
    for (float v : input) expected_raw.push_back(to_pcm16(v));
    EXPECT_EQ(sink.raw_samples(), expected_raw);
    // Ten packets of 480 frames give ten raw blocks of 10 ms each, so the fourth starts at 30 ms.
    ASSERT_EQ(sink.raws.size(), 10u);
    EXPECT_EQ(sink.raws[3].start_ms, 30u);

    // 16 kHz frames are every third sample of the channel mean, from the first packet's start.
    const auto frames = sink.frame_samples();
    // 4,800 frames at a third of the rate give 1,600 samples: five 320-sample frames (20 ms each)
    // at 0, 20, 40, 60 and 80 ms.
    ASSERT_EQ(frames.size(), 1600u);
    for (std::size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(frames[i], to_pcm16((left[3 * i] + right[3 * i]) / 2)) << i;
    EXPECT_EQ(sink.frames.front().position_ms, 0u);
    EXPECT_EQ(sink.frames.back().position_ms, 80u);
    EXPECT_TRUE(sink.gaps.empty());
    // One level is reported per packet.
    ASSERT_EQ(sink.levels.size(), 10u);
    EXPECT_GT(sink.levels[0], 0.3f);
}

TEST(SourceSignalPath, FortyFourPointOneKilohertzIsConvertedToTheDeclaredRawFormat) {
    const std::size_t frames = 44100;
    const auto left = signal_test::sine(frames, 44100, 440, 0.5f);
    const auto right = signal_test::sine(frames, 44100, 1000, 0.5f);

    SourceSignalPath system({AudioSource::System, SignalRoute::Frames, true});
    system.restart({DeviceSampleFormat::F32, 44100, 2}, {});
    CollectingSink sink;
    feed(system, interleave({left, right}), 2, 44100, 441, sink);

    const auto raw = sink.raw_samples();
    // One second of 48 kHz stereo, not 44,100 frames read at the wrong rate.
    EXPECT_NEAR(static_cast<double>(raw.size()) / 2, 48000.0, 2.0);
    expect_close(channel_of(raw, 2, 0), signal_test::sine(48000, 48000, 440, 0.5f), 40, "left");
    // The 1 kHz channel gets a wider tolerance because linear interpolation strays further on a
    // faster sine.
    expect_close(channel_of(raw, 2, 1), signal_test::sine(48000, 48000, 1000, 0.5f), 90, "right");
    // Allows up to one 20 ms frame of 320 samples either way.
    EXPECT_NEAR(static_cast<double>(sink.frame_samples().size()), 16000.0, 320.0);

    SourceSignalPath mic({AudioSource::Mic, SignalRoute::Frames, true});
    mic.restart({DeviceSampleFormat::F32, 44100, 1}, {});
    CollectingSink mic_sink;
    feed(mic, left, 1, 44100, 441, mic_sink);
    // The mic raw track is mono, so one second gives about 48,000 samples.
    EXPECT_NEAR(static_cast<double>(mic_sink.raw_samples().size()), 48000.0, 2.0);
    expect_close(mic_sink.raw_samples(), signal_test::sine(48000, 48000, 440, 0.5f), 40, "mic");
}

// For stereo, each front is averaged with the 0.2 of the other four channels, giving (0.6 sin +
// 0.2) / 2; for mono, all six channels are averaged.
TEST(SourceSignalPath, SixChannelsAreFoldedIntoTheDeclaredLayouts) {
    const std::size_t frames = 44100 / 2;
    const auto front_left = signal_test::sine(frames, 44100, 500, 0.6f);
    const auto front_right = signal_test::sine(frames, 44100, 700, 0.6f);
    const std::vector<float> rest(frames, 0.2f);
    const auto input = interleave({front_left, front_right, rest, rest, rest, rest});

    SourceSignalPath system({AudioSource::System, SignalRoute::Frames, true});
    system.restart({DeviceSampleFormat::F32, 44100, 6}, {});
    CollectingSink sink;
    feed(system, input, 6, 44100, 441, sink);
    const auto raw = sink.raw_samples();
    EXPECT_NEAR(static_cast<double>(raw.size()) / 2, 24000.0, 2.0);
    std::vector<float> left, right;
    for (std::size_t i = 0; i < 24000; ++i) {
        const double t = static_cast<double>(i) / 48000;
        left.push_back(static_cast<float>((0.6 * std::sin(2 * M_PI * 500 * t) + 0.2) / 2));
        right.push_back(static_cast<float>((0.6 * std::sin(2 * M_PI * 700 * t) + 0.2) / 2));
    }
    expect_close(channel_of(raw, 2, 0), left, 40, "left");
    expect_close(channel_of(raw, 2, 1), right, 40, "right");

    SourceSignalPath mic({AudioSource::Mic, SignalRoute::Frames, true});
    mic.restart({DeviceSampleFormat::F32, 44100, 6}, {});
    CollectingSink mic_sink;
    feed(mic, input, 6, 44100, 441, mic_sink);
    std::vector<float> mean;
    // 2 × left + 2 × right is the two fronts plus 0.4; subtracting 0.4 removes that, adding 0.8
    // puts in the four 0.2 channels, and /6 takes the mean.
    for (std::size_t i = 0; i < 24000; ++i) mean.push_back((left[i] * 2 + right[i] * 2 - 0.4f + 0.8f) / 6);
    expect_close(mic_sink.raw_samples(), mean, 40, "mono");
}

TEST(SourceSignalPath, SixteenBitDevicesAreDecoded) {
    std::vector<std::int16_t> device(480);
    for (std::size_t i = 0; i < device.size(); ++i) device[i] = static_cast<std::int16_t>(i * 64 - 15000);
    std::vector<std::byte> bytes(device.size() * 2);
    std::memcpy(bytes.data(), device.data(), bytes.size());

    SourceSignalPath path({AudioSource::Mic, SignalRoute::Frames, true});
    path.restart({DeviceSampleFormat::S16, 48000, 1}, {});
    CollectingSink sink;
    path.process({bytes, 480, 100'000, false, false}, sink);
    const auto raw = sink.raw_samples();
    ASSERT_EQ(raw.size(), 480u);
    // Decoding divides by 32768 and re-encoding multiplies by 32767 with rounding, so each sample
    // may move by one step.
    for (std::size_t i = 0; i < raw.size(); ++i) ASSERT_NEAR(raw[i], device[i], 1) << i;
}

// The silent flag discards the 0.9 samples, yet all 960 frames are still written. That gives 1,920
// zero raw samples, 320 zero frame samples (one 20 ms frame) and a level of 0.
TEST(SourceSignalPath, SilentPacketsGiveZerosOfTheirFullLength) {
    SourceSignalPath path({AudioSource::System, SignalRoute::Frames, true});
    path.restart({DeviceSampleFormat::F32, 48000, 2}, {});
    CollectingSink sink;
    const auto loud = f32_bytes(std::vector<float>(960 * 2, 0.9f));
    path.process({loud, 960, 200'000, true, false}, sink);
    const auto raw = sink.raw_samples();
    EXPECT_EQ(raw.size(), 960u * 2);
    EXPECT_EQ(std::count(raw.begin(), raw.end(), 0), static_cast<long>(raw.size()));
    const auto frames = sink.frame_samples();
    EXPECT_EQ(frames.size(), 320u);
    EXPECT_EQ(std::count(frames.begin(), frames.end(), 0), 320);
    EXPECT_EQ(sink.levels, std::vector<float>{0.0f});
}

// A packet of no frames ending at 350,000 ticks still yields one raw block, empty and starting at
// 35 ms, plus a level of 0.
TEST(SourceSignalPath, EmptyPacketStillPadsTheRawTrack) {
    SourceSignalPath path({AudioSource::System, SignalRoute::Frames, true});
    path.restart({DeviceSampleFormat::F32, 48000, 2}, {});
    CollectingSink sink;
    path.process({{}, 0, 350'000, false, false}, sink);
    ASSERT_EQ(sink.raws.size(), 1u);
    EXPECT_EQ(sink.raws[0].start_ms, 35u);
    EXPECT_TRUE(sink.raws[0].samples.empty());
    EXPECT_EQ(sink.levels, std::vector<float>{0.0f});
}

TEST(SourceSignalPath, GapsOfTheDeviceStreamAndOfTheSixteenKilohertzStream) {
    SourceSignalPath path({AudioSource::System, SignalRoute::Frames, false});
    // The timing puts the stream at 1000 ms on the timeline; raw output is off.
    path.restart({DeviceSampleFormat::F32, 48000, 1}, {10'000'000, 0, 1000});
    CollectingSink sink;
    const auto bytes = f32_bytes(std::vector<float>(480, 0.1f));
    path.process({bytes, 480, 100'000, false, false}, sink);    // 1000..1010
    path.process({bytes, 480, 460'000, false, false}, sink);    // 1036..1046: 26 ms after
    path.process({bytes, 480, 1'000'000, false, true}, sink);   // 1090..1100, timestamp error
    // The 26 ms jump shows on the raw stream between the packets, as 1010..1036. The 16 kHz stream
    // reports the same 26 and 44 ms lengths at its own positions. The 44 ms before the flagged
    // packet gives no raw jump gap; instead, the raw stream marks that packet's own 10 ms as
    // timestamp_error.
    const std::vector<SignalGap> expected{
        {"system_raw", 1010, 1036, "device_position_jump"},
        {"system_processed", 1000, 1026, "capture_gap"},
        {"system_processed", 1040, 1084, "capture_gap"},
        {"system_raw", 1090, 1100, "timestamp_error"},
    };
    // Both sides are sorted by start, so the order in which the two streams report does not
    // matter.
    std::vector<SignalGap> got = sink.gaps;
    std::sort(got.begin(), got.end(), [](const SignalGap& a, const SignalGap& b) { return a.start_ms < b.start_ms; });
    std::vector<SignalGap> want = expected;
    std::sort(want.begin(), want.end(), [](const SignalGap& a, const SignalGap& b) { return a.start_ms < b.start_ms; });
    EXPECT_EQ(got, want);
    EXPECT_TRUE(sink.raws.empty());  // no raw writer given
}

// On the echo route the channels are averaged to mono, 0.5 and -0.1 giving 0.2, and handed to the
// sink as echo blocks instead of frames. The mic raw track gets the same mono samples.
TEST(SourceSignalPath, EchoRouteHandsMonoBlocksToTheQueueInsteadOfFrames) {
    SourceSignalPath path({AudioSource::Mic, SignalRoute::EchoQueue, true});
    path.restart({DeviceSampleFormat::F32, 48000, 2}, {10'000'000, 0, 500});
    CollectingSink sink;
    const auto input = interleave({std::vector<float>(480, 0.5f), std::vector<float>(480, -0.1f)});
    path.process({f32_bytes(input), 480, 100'000, false, false}, sink);
    path.finish(sink);
    ASSERT_EQ(sink.echo_blocks.size(), 1u);
    // The block position is counted in 48 kHz samples: 500 ms × 48 = 24,000.
    EXPECT_EQ(sink.echo_blocks[0].first, 500 * 48);
    EXPECT_EQ(sink.echo_blocks[0].second, std::vector<float>(480, 0.2f));
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_EQ(sink.raw_samples(), std::vector<std::int16_t>(480, to_pcm16(0.2f)));
}

TEST(SourceSignalPath, RestartBeginsANewStreamLife) {
    SourceSignalPath path({AudioSource::Mic, SignalRoute::Frames, false});
    path.restart({DeviceSampleFormat::F32, 48000, 1}, {});
    CollectingSink sink;
    const auto bytes = f32_bytes(std::vector<float>(480, 0.1f));
    path.process({bytes, 480, 100'000, false, false}, sink);
    // After one packet ending at 10 ms, the path reports a device_reconnect gap on mic_raw from 10
    // to 1010 ms.
    EXPECT_EQ(path.reconnect_gap(), (SignalGap{"mic_raw", 10, 1010, "device_reconnect"}));
    path.finish(sink);
    ASSERT_EQ(sink.frames.size(), 1u);  // the padded last frame of the first life
    // The new life starts at 3000 ms on the timeline and clears the pending reconnect gap.
    path.restart({DeviceSampleFormat::F32, 48000, 1}, {10'000'000, 0, 3000});
    EXPECT_FALSE(path.reconnect_gap());
    const auto longer = f32_bytes(std::vector<float>(960, 0.1f));
    path.process({longer, 960, 200'000, false, false}, sink);
    ASSERT_EQ(sink.frames.size(), 2u);
    // 960 frames make one full 20 ms frame, placed at the new timeline start, and no gap is
    // reported for the jump.
    EXPECT_EQ(sink.frames[1].position_ms, 3000u);
    EXPECT_TRUE(sink.gaps.empty());
}

TEST(SourceSignalPath, ANewStreamLifeNeverStartsBeforeTheAudioAlreadyDelivered) {
    // A late first packet that the rest caught up on: 300 ms delivered by 250 ms of the clock,
    // then a pause whose timeline stands at 250 ms when the stream reopens.
    SourceSignalPath path({AudioSource::System, SignalRoute::Frames, true});
    path.restart({DeviceSampleFormat::F32, 48000, 1}, {10'000'000, 0, 0});
    CollectingSink sink;
    const auto bytes = f32_bytes(std::vector<float>(480, 0.1f));
    for (std::uint64_t packet = 0; packet < 30; ++packet)
        path.process({bytes, 480, 100'000 + std::min<std::uint64_t>(packet, 24) * 100'000, false, false}, sink);
    ASSERT_FALSE(sink.frames.empty());
    const std::uint64_t last_before = sink.frames.back().position_ms;
    const std::size_t frames_before = sink.frames.size();
    const std::uint64_t raw_end = sink.raws.back().start_ms + 10;

    // The new life's timeline start, 250 ms, lies inside the 300 ms already delivered, so its
    // first packet would overlap earlier audio.
    path.restart({DeviceSampleFormat::F32, 48000, 1}, {10'000'000, 10'000'000, 250});
    for (std::uint64_t packet = 0; packet < 4; ++packet)
        path.process({bytes, 480, 10'100'000 + packet * 100'000, false, false}, sink);
    ASSERT_GT(sink.frames.size(), frames_before);
    // New frames and raw blocks come after the old ones and no gap is reported, so the new life is
    // placed after the delivered audio.
    EXPECT_GT(sink.frames[frames_before].position_ms, last_before);
    EXPECT_GE(sink.raws.back().start_ms, raw_end);
    EXPECT_TRUE(sink.gaps.empty());
}

}  // namespace
}  // namespace quarn::audio
