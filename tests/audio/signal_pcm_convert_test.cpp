/*
 * Checks the sample conversions. to_pcm16 turns floats into 16-bit samples one at a time or in
 * bulk, decode_samples reads device bytes of each sample type into floats, and remix_channels maps
 * device channels onto a track's channel count. Each table row is checked on its own so a failure
 * names its input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "audio/pcm_convert.h"

namespace quarn::audio {
namespace {

// to_pcm16 scales by 32767, rounds to nearest and clamps, so -1.0 and below give -32767, never
// -32768. 0.5 scales to 16383.5 and becomes 16384, 0.49/32767 scales to 0.49 and becomes 0, and
// NaN gives 0.
TEST(PcmConvert, SixteenBitRoundingTable) {
    const struct {
        float in;
        std::int16_t out;
    } rows[] = {
        {0.0f, 0},       {1.0f, 32767},    {-1.0f, -32767},   {2.0f, 32767},
        {-3.0f, -32767}, {0.5f, 16384},    {-0.5f, -16384},   {0.25f, 8192},
        {-0.25f, -8192}, {0.49f / 32767, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    std::vector<float> bulk_in;
    std::vector<std::int16_t> expected;
    for (const auto& row : rows) {
        EXPECT_EQ(to_pcm16(row.in), row.out) << row.in;
        bulk_in.push_back(row.in);
        expected.push_back(row.out);
    }
    // The bulk conversion works four at a time; it must agree with the single one, tail included.
    for (std::size_t length = 0; length <= bulk_in.size(); ++length) {
        std::vector<std::int16_t> bulk;
        to_pcm16(std::span(bulk_in).first(length), bulk);
        EXPECT_EQ(bulk, std::vector<std::int16_t>(expected.begin(), expected.begin() + static_cast<long>(length)));
    }
}

// Copies the values' bytes as they lie in memory, so the data has host byte order, like a device
// buffer.
template <typename T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
    std::vector<std::byte> out(values.size() * sizeof(T));
    std::memcpy(out.data(), std::data(values), out.size());
    return out;
}

// Integer types are scaled by 32768 or 2^31, so the most negative value is exactly -1. Unsigned
// 16-bit is centred at 32768, making 0 give -1 and 49152 give 0.5. Non-finite floats become 0.
TEST(PcmConvert, DecodesEveryDeviceSampleType) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        DeviceSampleFormat format;
        std::vector<std::byte> data;
        std::vector<float> expected;
    } rows[] = {
        {"f32", DeviceSampleFormat::F32, bytes_of<float>({0.25f, -1.0f}), {0.25f, -1.0f}},
        {"f32 non-finite", DeviceSampleFormat::F32, bytes_of<float>({nan, inf}), {0.0f, 0.0f}},
        {"s16", DeviceSampleFormat::S16, bytes_of<std::int16_t>({16384, -32768}), {0.5f, -1.0f}},
        {"u16", DeviceSampleFormat::U16, bytes_of<std::uint16_t>({32768, 0, 49152}), {0.0f, -1.0f, 0.5f}},
        {"s32", DeviceSampleFormat::S32, bytes_of<std::int32_t>({1 << 30, INT32_MIN}), {0.5f, -1.0f}},
    };
    for (const auto& row : rows) {
        std::vector<float> out;
        decode_samples(row.data, {row.format, 48000, 1}, 100, out);
        EXPECT_EQ(out, row.expected) << row.name;
    }
}

// decode_samples replaces its output rather than appending. Five 16-bit values in stereo hold two
// whole frames, giving four floats, and a limit of one frame cuts that to two.
TEST(PcmConvert, DecodesWholeFramesOnlyAndNoMoreThanAsked) {
    std::vector<float> out;
    const auto data = bytes_of<std::int16_t>({1, 2, 3, 4, 5});  // two stereo frames and a half
    decode_samples(data, {DeviceSampleFormat::S16, 48000, 2}, 100, out);
    EXPECT_EQ(out.size(), 4u);
    decode_samples(data, {DeviceSampleFormat::S16, 48000, 2}, 1, out);
    EXPECT_EQ(out.size(), 2u);
}

// Any count to mono is the mean of all channels. To stereo, each front channel is averaged with
// the mean of the rest: for 5.1 the rest (0.5, 0, 0.5, 1) average 0.5, so left is (1 + 0.5) / 2 =
// 0.75 and right is (-1 + 0.5) / 2 = -0.25. Being a mean of values within ±1, full scale cannot
// clip.
TEST(PcmConvert, ChannelLayoutsMapOntoTheDeclaredTracks) {
    const struct {
        const char* name;
        std::uint16_t channels, out_channels;
        std::vector<float> in, expected;
    } rows[] = {
        {"mono stays mono", 1, 1, {0.5f, -0.5f}, {0.5f, -0.5f}},
        {"stereo to mono is the mean", 2, 1, {0.5f, 0.25f, -1.0f, 1.0f}, {0.375f, 0.0f}},
        {"six to mono is the mean", 6, 1, {0.6f, 0.6f, 0.6f, 0.6f, 0.0f, 0.0f}, {0.4f}},
        {"mono to stereo doubles", 1, 2, {0.5f, -0.5f}, {0.5f, 0.5f, -0.5f, -0.5f}},
        {"stereo stays stereo", 2, 2, {0.1f, 0.2f}, {0.1f, 0.2f}},
        {"5.1 folds the rest into both fronts", 6, 2, {1.0f, -1.0f, 0.5f, 0.0f, 0.5f, 1.0f}, {0.75f, -0.25f}},
        {"full-scale 5.1 never clips", 6, 2, {1, 1, 1, 1, 1, 1}, {1.0f, 1.0f}},
        {"three channels", 3, 2, {0.2f, 0.4f, 0.6f}, {0.4f, 0.5f}},
    };
    for (const auto& row : rows) {
        std::vector<float> out;
        remix_channels(row.in, row.channels, row.out_channels, out);
        ASSERT_EQ(out.size(), row.expected.size()) << row.name;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], row.expected[i]) << row.name;
    }
}

}  // namespace
}  // namespace quarn::audio
