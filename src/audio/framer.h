#pragma once
// Cuts a 16 kHz stream into 20 ms frames on the recording's timeline. A push that starts 20 ms
// or more after the audio already pushed is preceded by silence, reported as a "capture_gap"
// starting at the next frame's position; smaller holes and overlaps are closed up.

#include <array>
#include <cstdint>
#include <span>

#include "audio/signal_types.h"

namespace quarn::audio {

class PcmFramer {
public:
    explicit PcmFramer(AudioSource source);

    // Starts a new stream life: the next push fixes the origin again.
    void reset();

    // Converts the samples to 16 bits, fills a hole if there is one, and hands every whole frame
    // to the sink; fewer than 320 samples stay pending.
    void push(std::span<const float> samples, std::uint64_t position_ms, FrameSink& sink);

    // Shutdown: pads 1 to 319 pending samples with zeros to one last frame.
    void finish(FrameSink& sink);

    bool started() const { return m_started; }
    std::uint64_t origin_ms() const { return m_origin_ms; }
    std::uint64_t frame_count() const { return m_frame_count; }
    std::size_t pending() const { return m_pending_len; }

private:
    void append_zeros(std::uint64_t count, FrameSink& sink);
    void emit(FrameSink& sink);

    std::string_view m_gap_track;
    bool m_started = false;
    std::uint64_t m_origin_ms = 0;
    std::uint64_t m_frame_count = 0;
    std::array<std::int16_t, kFrameSamples> m_pending{};
    std::size_t m_pending_len = 0;
    PcmFrame m_frame;  // reused for every frame handed out
};

}  // namespace quarn::audio
