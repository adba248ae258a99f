/*
 * Converts capture samples between device bytes, float and 16-bit PCM, and between channel
 * layouts. decode_samples takes its byte width from bytes_per_sample and decodes only whole frames
 * present in both the requested count and the buffer. It scales each integer type to ±1.
 * remix_channels covers the same-layout copy, the mean to mono, and the folds to two channels;
 * downmix_to_mono simply calls it with one output channel. The pointer overload of to_pcm16
 * applies the scalar rounding rule four lanes at a time with GCC/Clang vector extensions and
 * handles the remainder with the scalar function; the vector overload sizes its output and calls
 * it.
 */
#include "audio/pcm_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quarn::audio {

namespace {

// memcpy avoids unaligned and type-punned loads from the byte stream.
template <typename T>
T read_le(const std::byte* at) {
    T value;
    std::memcpy(&value, at, sizeof value);  // hosts are little-endian like the stream
    return value;
}

}  // namespace

std::size_t bytes_per_sample(DeviceSampleFormat format) {
    switch (format) {
        case DeviceSampleFormat::S16:
        case DeviceSampleFormat::U16:
            return 2;
        case DeviceSampleFormat::F32:
        case DeviceSampleFormat::S32:
            return 4;
    }
    // Reached only for a value outside the listed enumerators.
    return 4;
}

void decode_samples(std::span<const std::byte> data, const DeviceFormat& format, std::size_t frames,
                    std::vector<float>& out) {
    const std::size_t width = bytes_per_sample(format.sample_format);
    // A channel count of 0 is read as 1, so the division below is never by zero.
    const std::size_t channels = std::max<std::size_t>(format.channels, 1);
    // For example, 1000 bytes of stereo S16 hold 1000 / 4 = 250 frames; asking for 300 frames
    // gives 250 × 2 = 500 samples, and a trailing partial frame is ignored.
    const std::size_t count = std::min(frames, data.size() / (width * channels)) * channels;
    out.resize(count);
    const std::byte* in = data.data();
    switch (format.sample_format) {
        case DeviceSampleFormat::F32:
            for (std::size_t i = 0; i < count; ++i) {
                const float v = read_le<float>(in + i * 4);
                out[i] = std::isfinite(v) ? v : 0.0f;
            }
            break;
        case DeviceSampleFormat::S16:
            // -32768 maps to exactly -1.0, and 32767 to just under 1.
            for (std::size_t i = 0; i < count; ++i) out[i] = read_le<std::int16_t>(in + i * 2) / 32768.0f;
            break;
        case DeviceSampleFormat::U16:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = (static_cast<int>(read_le<std::uint16_t>(in + i * 2)) - 32768) / 32768.0f;
            break;
        case DeviceSampleFormat::S32:
            for (std::size_t i = 0; i < count; ++i)
                out[i] = static_cast<float>(read_le<std::int32_t>(in + i * 4) / 2147483648.0);
            break;
    }
}

std::int16_t to_pcm16(float sample) {
    // NaN reads as silence; the difference to the truncated value is exact in float, so halves
    // round away from zero exactly.
    const float finite = sample == sample ? sample : 0.0f;
    const float clamped = finite < -1.0f ? -1.0f : (finite > 1.0f ? 1.0f : finite);
    const float scaled = clamped * 32767.0f;
    const int truncated = static_cast<int>(scaled);
    const float fraction = scaled - static_cast<float>(truncated);
    // Example: 0.5 scales to 16383.5, truncates to 16383 with fraction 0.5, and gives 16384; -0.5
    // gives -16384. The ends give ±32767, so -32768 is never produced.
    return static_cast<std::int16_t>(truncated + (fraction >= 0.5f) - (fraction <= -0.5f));
}

void to_pcm16(std::span<const float> samples, std::int16_t* out) {
    // The same steps four samples at a time: compilers will not vectorize the float compares on
    // their own, and this is the hottest loop of the capture path.
    typedef float Floats __attribute__((vector_size(16)));
    typedef int Ints __attribute__((vector_size(16)));
    typedef short Shorts __attribute__((vector_size(8)));
    const Floats zero = {0, 0, 0, 0}, low = {-1, -1, -1, -1}, high = {1, 1, 1, 1};
    const Floats scale = {32767, 32767, 32767, 32767}, half = {0.5f, 0.5f, 0.5f, 0.5f};
    const float* in = samples.data();
    const std::size_t n = samples.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Floats x;
        std::memcpy(&x, in + i, sizeof x);
        // A NaN lane fails x == x, and the vector ternary selects per lane, so only that lane
        // becomes 0.
        x = x == x ? x : zero;
        x = x < low ? low : x;
        x = x > high ? high : x;
        const Floats scaled = x * scale;
        // The conversion truncates toward zero, like static_cast in the scalar version.
        Ints truncated = __builtin_convertvector(scaled, Ints);
        const Floats fraction = scaled - __builtin_convertvector(truncated, Floats);
        // Subtracting -1 rounds a positive half up; adding -1 below rounds a negative half down.
        truncated -= fraction >= half;   // a true compare is -1
        truncated += fraction <= -half;
        // Every lane is within ±32767, so narrowing to short loses nothing.
        const Shorts packed = __builtin_convertvector(truncated, Shorts);
        std::memcpy(out + i, &packed, sizeof packed);
    }
    // The zero to three left-over samples take the scalar path, with the same result.
    for (; i < n; ++i) out[i] = to_pcm16(in[i]);
}

void to_pcm16(std::span<const float> samples, std::vector<std::int16_t>& out) {
    out.resize(samples.size());
    to_pcm16(samples, out.data());
}

void downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out) {
    remix_channels(interleaved, channels, 1, out);
}

void remix_channels(std::span<const float> interleaved, std::uint16_t channels, std::uint16_t out_channels,
                    std::vector<float>& out) {
    const std::size_t in_ch = std::max<std::uint16_t>(channels, 1);
    // Only whole frames count: 7 stereo samples give 3 frames.
    const std::size_t frames = interleaved.size() / in_ch;
    const float* in = interleaved.data();
    if (in_ch == out_channels) {
        // Equal layouts, including 1 to 1 and 2 to 2, are copied without the trailing partial
        // frame.
        out.assign(interleaved.begin(), interleaved.begin() + frames * in_ch);
        return;
    }
    if (out_channels == 1) {
        out.resize(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < in_ch; ++c) sum += in[f * in_ch + c];
            // Example: the frame {0.2, 0.6} gives 0.4.
            out[f] = sum / static_cast<float>(in_ch);
        }
        return;
    }
    // Every target other than one channel or the input's own count is written with two channels
    // per frame.
    out.resize(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = in + f * in_ch;
        if (in_ch == 1) {
            out[2 * f] = out[2 * f + 1] = frame[0];
            continue;
        }
        float rest = 0.0f;
        for (std::size_t c = 2; c < in_ch; ++c) rest += frame[c];
        // Example for 5.1, {0.4, 0.2, 0.6, 0, 0.2, 0.2}: rest = 1.0 / 4 = 0.25, so left = (0.4 +
        // 0.25) / 2 = 0.325 and right = (0.2 + 0.25) / 2 = 0.225.
        rest /= static_cast<float>(in_ch - 2);
        out[2 * f] = (frame[0] + rest) * 0.5f;
        out[2 * f + 1] = (frame[1] + rest) * 0.5f;
    }
}

}  // namespace quarn::audio
