#include "audio/capture_sinks.h"

namespace quarn::audio {

EngineFrameSink::EngineFrameSink(CaptureEngineState& state, AudioSource source, std::shared_ptr<WavTrackWriter> track)
    : m_state(state), m_source(source), m_track(std::move(track)) {}

void EngineFrameSink::gap(const SignalGap& gap) {
    m_state.record_gap(gap.track, gap.start_ms, gap.end_ms, gap.reason);
}

void EngineFrameSink::frame(const PcmFrame& frame) {
    if (m_track) {
        const auto samples = frame_samples(frame);
        (void)m_track->append(frame.position_ms, samples);
    }
    m_state.send(engine_event::Frame{static_cast<std::uint8_t>(m_source), frame.pcm, frame.position_ms});
}

EngineSourceSink::EngineSourceSink(CaptureEngineState& state, AudioSource source,
                                   std::shared_ptr<WavTrackWriter> frames_track,
                                   std::shared_ptr<WavTrackWriter> raw_track)
    : m_state(state), m_source(source), m_frames(state, source, std::move(frames_track)),
      m_raw_track(std::move(raw_track)) {}

void EngineSourceSink::gap(const SignalGap& gap) { m_frames.gap(gap); }

void EngineSourceSink::raw(std::uint64_t start_ms, std::span<const std::int16_t> interleaved) {
    if (m_raw_track) (void)m_raw_track->append(start_ms, interleaved);
}

void EngineSourceSink::level(float peak) {
    m_state.levels[static_cast<std::size_t>(m_source)].store(peak, std::memory_order_relaxed);
}

void EngineSourceSink::echo_block(std::int64_t position, std::span<const float> mono_48k) {
    if (!m_state.echo_queues) return;
    if (m_source == AudioSource::Mic)
        m_state.echo_queues->push_near(position, mono_48k);
    else
        m_state.echo_queues->push_far(position, mono_48k);
}

}  // namespace quarn::audio
