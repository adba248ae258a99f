// The memo's resampler: blocks of any size give the same stream, and a sweep comes out as sox's
// own resampler makes it, without what lies above 8 kHz folding back.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include "inspiration/resampler.h"
#include "inspiration/voice_capture.h"
#include "platform/child_process.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace quarn::inspiration {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The input goes through in pieces of 1 to 2000 samples drawn from a seeded mt19937, so each seed
// gives a fixed but different split. Then finish() adds whatever the resampler still holds.
std::vector<float> run_in_blocks(std::uint32_t rate, const std::vector<float>& input, unsigned seed) {
    Resampler16k resampler(rate);
    std::mt19937 random(seed);
    std::vector<float> out;
    for (std::size_t at = 0; at < input.size();) {
        // Taking the minimum with what remains keeps the last piece inside the input.
        const std::size_t n = std::min<std::size_t>(input.size() - at, 1 + random() % 2000);
        auto part = resampler.process(std::span(input).subspan(at, n));
        out.insert(out.end(), part.begin(), part.end());
        at += n;
    }
    auto tail = resampler.finish();
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<float> tone(std::uint32_t rate, double frequency, std::size_t n) {
    std::vector<float> values(n);
    // This is a sine of amplitude 0.5, with sample i at phase 2π·frequency·i/rate.
    for (std::size_t i = 0; i < n; ++i) values[i] = float(0.5 * std::sin(2 * std::numbers::pi * frequency * double(i) / rate));
    return values;
}

double rms(std::span<const float> values) {
    double sum = 0;
    for (float x : values) sum += double(x) * x;
    // An empty span gives 0 instead of dividing by zero.
    return values.empty() ? 0 : std::sqrt(sum / double(values.size()));
}

TEST(Resampler, BlockSizesDoNotChangeTheStream) {
    for (std::uint32_t rate : {8000u, 11025u, 22050u, 44100u, 48000u, 96000u}) {
        // One second of tone at each rate should give about 16000 output samples, within one
        // sample.
        const auto input = tone(rate, 440, rate);
        const auto a = run_in_blocks(rate, input, 1), b = run_in_blocks(rate, input, 2);
        EXPECT_EQ(a, b) << rate;
        EXPECT_NEAR(double(a.size()), 16000.0, 1.0) << rate;
        // A 440 Hz tone keeps its level (0.5 / sqrt 2) away from the edges.
        EXPECT_NEAR(rms(std::span(a).subspan(1000, 14000)), 0.5 / std::sqrt(2.0), 0.005) << rate;
    }
    // At 16000 Hz the output matches the input sample for sample, so this rate passes the stream
    // through unchanged.
    const auto same = run_in_blocks(16000, tone(16000, 440, 16000), 3);
    EXPECT_EQ(same, tone(16000, 440, 16000));
}

TEST(Resampler, ToneAboveEightKilohertzDoesNotFoldBack) {
    for (std::uint32_t rate : {44100u, 48000u}) {
        const auto out = run_in_blocks(rate, tone(rate, 12000, rate), 4);
        // 0.003 of the amplitude is 20·log10(0.003) ≈ −50.5 dB. A 12 kHz tone, which 16 kHz
        // sampling cannot hold, must fall below that.
        EXPECT_LT(rms(std::span(out).subspan(1000, 14000)), 0.5 * 0.003) << rate << ": under -50 dB";
    }
}

TEST(Resampler, ASweepMatchesSox) {
    ::quarn::testing::TempDir dir;
    const fs::path in = dir.path() / "sweep.f32", out = dir.path() / "sox.f32";
    // sox writes a four-second, 48 kHz, mono, 32-bit float raw sweep from 20 Hz to 20 kHz at half
    // volume. Its own rate effect then makes the 16 kHz reference.
    auto made = platform::run_child({.program = "sox",
                                     .args = {"-n", "-r", "48000", "-e", "floating-point", "-b", "32", "-c", "1",
                                              "-t", "raw", in.string(), "synth", "4", "sine", "20:20000", "vol", "0.5"}},
                                    {.timeout = 60s});
    // If sox is missing or fails, this goes through QUARN_PEER_MISSING instead of failing an
    // assertion.
    if (!made || !made->exit.success()) QUARN_PEER_MISSING("sox cannot make a sweep: " + (made ? made->err : made.error()));
    auto resampled = platform::run_child(
        {.program = "sox",
         .args = {"-r", "48000", "-e", "floating-point", "-b", "32", "-c", "1", "-t", "raw", in.string(), "-t", "raw",
                  out.string(), "rate", "-v", "16000"}},
        {.timeout = 60s});
    ASSERT_TRUE(resampled && resampled->exit.success()) << (resampled ? resampled->err : resampled.error());
    auto read = [](const fs::path& file) {
        std::ifstream stream(file, std::ios::binary);
        std::vector<float> values;
        float x;
        while (stream.read(reinterpret_cast<char*>(&x), sizeof x)) values.push_back(x);
        return values;
    };
    const auto input = read(in), reference = read(out);
    // Four seconds at 48000 Hz is 192000 samples.
    ASSERT_EQ(input.size(), 4u * 48000);
    const auto ours = run_in_blocks(48000, input, 5);
    ASSERT_NEAR(double(ours.size()), double(reference.size()), 2.0);

    // Linear sweep over 4 s: 20 Hz to 20 kHz. Up to 6.5 kHz both pass the sweep alike; above
    // 8.5 kHz both leave (almost) nothing.
    auto seconds_at = [](double hz) { return 4.0 * (hz - 20) / (20000 - 20); };
    // For example, seconds_at(6500) = 4·6480/19980 ≈ 1.297 s, so pass_end ≈ 20756 samples.
    // seconds_at(8500) ≈ 1.698 s, so stop_begin ≈ 27163.
    const std::size_t pass_end = std::size_t(seconds_at(6500) * 16000), stop_begin = std::size_t(seconds_at(8500) * 16000);
    std::vector<float> difference;
    // The first 200 samples are left out of the comparison.
    for (std::size_t i = 200; i < pass_end; ++i) difference.push_back(ours[i] - reference[i]);
    // Over the passband, the difference must stay under 1% of the reference's own RMS.
    EXPECT_LT(rms(difference), 0.01 * rms(std::span(reference).subspan(200, pass_end - 200)));
    // n ends 200 samples before the end of the shorter stream. With about 64000 samples each, that
    // is roughly 64000 − 200 − 27163 ≈ 36637.
    const std::size_t n = std::min(ours.size(), reference.size()) - 200 - stop_begin;
    EXPECT_LT(rms(std::span(ours).subspan(stop_begin, n)), 0.5 * 0.003);
    EXPECT_LT(rms(std::span(reference).subspan(stop_begin, n)), 0.5 * 0.003);
}

TEST(MemoSamples, SixteenBitAndLevel) {
    // Samples scale by 32767 and clamp to ±32767, so 2.0 and −3.0 hit the limits. The fractions
    // are cut toward zero: 0.5 gives 16383, and −0.00002 gives 0.
    EXPECT_EQ(to_pcm16(std::vector<float>{1.0f, -1.0f, 2.0f, -3.0f, 0.5f, -0.00002f}),
              (std::vector<std::int16_t>{32767, -32767, 32767, -32767, 16383, 0}));
    EXPECT_FLOAT_EQ(block_level(std::vector<float>{1.0f, -1.0f}), 1.0f);
    EXPECT_FLOAT_EQ(block_level(std::vector<float>{0.0f, 0.0f}), 0.0f);
    // A block of 3.0 reports level 1, so the level is capped at 1.
    EXPECT_FLOAT_EQ(block_level(std::vector<float>{3.0f}), 1.0f);
}

}  // namespace
}  // namespace quarn::inspiration
