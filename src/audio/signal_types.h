#pragma once
// Values shared along the capture signal path: sources, 20 ms frames, gap records and degraded
// intervals, and the sink that receives frames.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn::audio {

enum class AudioSource : std::uint8_t { Mic = 0, System = 1 };

// The raw tracks and the echo queues run at this rate; positions on it are milliseconds × 48.
inline constexpr std::uint32_t kTimelineRate = 48'000;
inline constexpr std::uint32_t kFrameRate = 16'000;
inline constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16 kHz
inline constexpr std::size_t kFrameBytes = 640;
inline constexpr std::uint64_t kFrameMs = 20;

// 320 signed 16-bit little-endian samples, 16 kHz mono, and where they start on the timeline.
struct PcmFrame {
    std::array<std::uint8_t, kFrameBytes> pcm{};
    std::uint64_t position_ms = 0;
};

// The frame's 640 bytes as 320 samples, as a track writer appends them.
inline std::array<std::int16_t, kFrameSamples> frame_samples(const PcmFrame& frame) {
    std::array<std::int16_t, kFrameSamples> samples;
    for (std::size_t i = 0; i < kFrameSamples; ++i)
        samples[i] = static_cast<std::int16_t>(frame.pcm[2 * i] | (frame.pcm[2 * i + 1] << 8));
    return samples;
}

// A hole in one capture stream; `track` and `reason` always point at fixed literals, so a gap
// costs no allocation on the audio path. The manifest takes it as a gap record.
struct SignalGap {
    std::string_view track;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    std::string_view reason;
    bool operator==(const SignalGap&) const = default;
};

// Milliseconds where microphone audio was dropped or gated without a system-audio reference.
struct DegradedInterval {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    bool operator==(const DegradedInterval&) const = default;
};

inline constexpr std::string_view kGapDeviceReconnect = "device_reconnect";
inline constexpr std::string_view kGapTimestampError = "timestamp_error";
inline constexpr std::string_view kGapDevicePositionJump = "device_position_jump";
inline constexpr std::string_view kGapCaptureGap = "capture_gap";

// Gap track of the device stream ("mic_raw", "system_raw") and of the 16 kHz stream
// ("mic_processed", "system_processed"), whatever the engine's mode.
inline std::string_view device_stream_track(AudioSource source) {
    return source == AudioSource::Mic ? "mic_raw" : "system_raw";
}
inline std::string_view processed_stream_track(AudioSource source) {
    return source == AudioSource::Mic ? "mic_processed" : "system_processed";
}

// Declared channel count of the source's 48 kHz raw track (mic_raw.wav 1, system_raw.wav 2).
inline std::uint16_t raw_track_channels(AudioSource source) { return source == AudioSource::Mic ? 1 : 2; }

// Receives what a framer cuts, in timeline order; a gap always comes before the first frame that
// holds its silence.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void gap(const SignalGap& gap) = 0;
    virtual void frame(const PcmFrame& frame) = 0;
};

}  // namespace quarn::audio
