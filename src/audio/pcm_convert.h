#pragma once
// Sample conversions of the capture path: device packets of any listed sample type and channel
// count into f32, channel layouts into the declared track layouts, and f32 into 16-bit PCM.
// Every function writes into a caller-owned vector, so a reused vector allocates nothing once it
// has grown to the largest packet.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn::audio {

// Little-endian interleaved sample types a device stream may deliver.
enum class DeviceSampleFormat { F32, S16, U16, S32 };

std::size_t bytes_per_sample(DeviceSampleFormat format);

struct DeviceFormat {
    DeviceSampleFormat sample_format = DeviceSampleFormat::F32;
    std::uint32_t sample_rate = 48'000;
    std::uint16_t channels = 2;
};

// Decodes at most `frames` whole frames of `data` into f32 (full scale ±1). Non-finite floats
// become 0 so they cannot reach a track or the echo analysis.
void decode_samples(std::span<const std::byte> data, const DeviceFormat& format, std::size_t frames,
                    std::vector<float>& out);

// Clamps to [-1, 1], scales by 32,767 and rounds halves away from zero; NaN gives 0.
std::int16_t to_pcm16(float sample);
void to_pcm16(std::span<const float> samples, std::vector<std::int16_t>& out);
void to_pcm16(std::span<const float> samples, std::int16_t* out);  // out holds samples.size()

// Each mono sample is the mean of one interleaved frame.
void downmix_to_mono(std::span<const float> interleaved, std::uint16_t channels, std::vector<float>& out);

// Maps `channels` interleaved channels onto one or two:
// - to 1: the mean of all channels;
// - to 2 from 1: the mono sample on both sides; from 2: unchanged;
//   from more: channels 0 and 1 are front left and right in every common layout; the rest
//   (centre, LFE, surrounds) are folded in as their mean, each side being
//   (front + mean of the rest) / 2, which can never clip.
void remix_channels(std::span<const float> interleaved, std::uint16_t channels, std::uint16_t out_channels,
                    std::vector<float>& out);

}  // namespace quarn::audio
