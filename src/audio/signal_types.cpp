/*
 * Names the gap tracks and raw channel count for each audio source, and unpacks a frame's
 * little-endian bytes into signed 16-bit samples.
 */
#include "audio/signal_types.h"

namespace quarn::audio {

std::string_view device_stream_track(AudioSource source) {
    return source == AudioSource::Mic ? "mic_raw" : "system_raw";
}

std::string_view processed_stream_track(AudioSource source) {
    return source == AudioSource::Mic ? "mic_processed" : "system_processed";
}

std::array<std::int16_t, kFrameSamples> frame_samples(const PcmFrame& frame) {
    std::array<std::int16_t, kFrameSamples> samples;
    // Low byte comes first: bytes 0xFF, 0xFF give 65535, which the cast turns into -1.
    for (std::size_t i = 0; i < kFrameSamples; ++i)
        samples[i] = static_cast<std::int16_t>(frame.pcm[2 * i] | (frame.pcm[2 * i + 1] << 8));
    return samples;
}

// Mic is mono, and any other source gets two channels.
std::uint16_t raw_track_channels(AudioSource source) { return source == AudioSource::Mic ? 1 : 2; }

}  // namespace quarn::audio
