/*
 * Checks LinearResampler, which converts a float stream between two rates by linear interpolation
 * and keeps its position and last input sample between process calls. run feeds one input in
 * pieces so a result can be compared with the same input given whole. The cases fix which samples
 * are picked and show that splitting into packets changes nothing.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "audio/resampler.h"
#include "signal_test_support.h"

namespace quarn::audio {
namespace {

// The splits must sum to no more than the input size. out is reused for every call, and each
// call's output is appended to all in order.
std::vector<float> run(LinearResampler& resampler, const std::vector<float>& input, const std::vector<std::size_t>& splits) {
    std::vector<float> all, out;
    std::size_t at = 0;
    for (std::size_t length : splits) {
        resampler.process(std::span(input).subspan(at, length), out);
        all.insert(all.end(), out.begin(), out.end());
        at += length;
    }
    return all;
}

std::vector<float> ramp(std::size_t count, float step = 1.0f) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i) * step;
    return values;
}

struct PickCase {
    const char* name;
    std::uint32_t in_rate, out_rate;
    std::vector<float> input;
    std::vector<std::size_t> splits;
    std::vector<float> expected;
};

TEST(LinearResampler, PicksExactlyTheDocumentedSamples) {
    std::vector<float> every_third;
    for (int i = 0; i < 480; i += 3) every_third.push_back(static_cast<float>(i));
    std::vector<float> two_blocks = every_third;
    for (int i = 480; i < 960; i += 3) two_blocks.push_back(static_cast<float>(i));

    // 48 kHz to 16 kHz takes every third input, so 480 samples give 160 outputs at 0, 3, ..., 477.
    // An output is emitted only once the sample after its position has arrived, so upsampling 0,
    // 3, 6, 9 stops at 8 and a lone sample yields nothing.
    const PickCase cases[] = {
        {"same rate passes through", 48000, 48000, {0.5f, -0.25f, 1.0f}, {3}, {0.5f, -0.25f, 1.0f}},
        {"48k block of 480 gives samples 0,3,...,477", 48000, 16000, ramp(480), {480}, every_third},
        {"the grid continues into the next block", 48000, 16000, ramp(960), {480, 480}, two_blocks},
        {"upsampling interpolates between neighbours", 16000, 48000, {0, 3, 6, 9}, {4}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"the previous block's last sample bridges packets", 16000, 48000, {0, 3, 6, 9}, {2, 2},
         {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"an empty block yields nothing", 44100, 48000, {}, {0}, {}},
        {"a block of one sample yields nothing yet", 48000, 16000, {1.0f}, {1}, {}},
    };
    for (const auto& c : cases) {
        LinearResampler resampler(c.in_rate, c.out_rate);
        const auto out = run(resampler, c.input, c.splits);
        ASSERT_EQ(out.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << c.name << " at " << i;
    }
}

// 44,100 to 48,000 has no whole-number ratio, so each packet ends at a fractional position that
// must carry into the next.
TEST(LinearResampler, FortyFourPointOneKilohertzIsContinuousAcrossPackets) {
    const auto input = signal_test::sine(44100 * 2, 44100, 997, 0.5f);
    LinearResampler whole(44100, 48000);
    const auto reference = run(whole, input, {input.size()});
    // 48,000 output samples per 44,100 input samples on average.
    EXPECT_NEAR(static_cast<double>(reference.size()), 96000.0, 1.0);

    // Device packets of uneven lengths give the very same samples.
    std::vector<std::size_t> splits;
    for (std::size_t left = input.size(), n = 0; left > 0; ++n) {
        // Lengths follow 1 + (n·137) mod 523, e.g. 1, 138, 275, 412, 27, so packets range from 1
        // to 523 samples; the last is cut to what is left.
        const std::size_t length = std::min<std::size_t>(left, 1 + (n * 137) % 523);
        splits.push_back(length);
        left -= length;
    }
    LinearResampler packets(44100, 48000);
    EXPECT_EQ(run(packets, input, splits), reference);

    // And they are the sine at 48 kHz within the error of linear interpolation.
    const auto expected = signal_test::sine(reference.size(), 48000, 997, 0.5f);
    for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_NEAR(reference[i], expected[i], 2e-3) << i;
}

}  // namespace
}  // namespace quarn::audio
