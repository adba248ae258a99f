/*
 * Routes one capture thread's output. Frames go through a batched 16 kHz track and out as Frame
 * events, raw samples go through a second batch, gaps go to the manifest, peaks go to the shared
 * levels and echo blocks go to the echo gate. TrackBatch tracks where WavTrackWriter::append would
 * place each block, so joining blocks in memory leaves the file as single appends would. flush
 * must run before a track is finished for the last batch to be written.
 */
#include "audio/capture_sinks.h"

#include <algorithm>

#include "audio/echo_gate_runner.h"

namespace quarn::audio {

namespace {

constexpr std::uint64_t kBatchMs = 100;
// A hole up to this long is filled in the batch, as the writer would fill it on the file.
constexpr std::uint64_t kBatchHoleMs = 100;

}  // namespace

TrackBatch::TrackBatch(std::shared_ptr<WavTrackWriter> track) : m_track(std::move(track)) {
    if (!m_track) return;
    // Channels are kept at least 1 because sample counts are divided by them below.
    m_rate = std::max<std::uint32_t>(m_track->spec().sample_rate, 1);
    m_channels = std::max<std::uint16_t>(m_track->spec().channels, 1);
    // At 16000 Hz this is 1600 frames; the reserve holds twice a full batch plus a 100 ms hole.
    m_limit_frames = m_rate * kBatchMs / 1000;
    m_samples.reserve(2 * (m_limit_frames + m_rate * kBatchHoleMs / 1000) * m_channels);
}

void TrackBatch::append(std::uint64_t position_ms, std::span<const std::int16_t> interleaved) {
    if (!m_track) return;
    // Where WavTrackWriter::append would put it: at its target, or right after the data.
    const std::uint64_t target = position_ms * m_rate / 1000;
    if (!m_samples.empty()) {
        const std::uint64_t end = m_start_frame + m_samples.size() / m_channels;
        // A hole over 100 ms (1600 frames at 16 kHz), or any hole before an empty block, is left
        // to the writer: the batch is written first and the new block starts a fresh one. A target
        // at or before the end is appended right after the batch.
        if (target > end && (target - end > m_rate * kBatchHoleMs / 1000 || interleaved.empty())) flush();
        else if (target > end) m_samples.resize(m_samples.size() + (target - end) * m_channels, 0);
    }
    if (interleaved.empty()) {
        // An empty block only pads the track up to its place: no batch needed.
        if (m_samples.empty() && target > m_data_end) {
            (void)m_track->append(position_ms, interleaved);
            m_data_end = target;
        }
        return;
    }
    if (m_samples.empty()) {
        m_start_ms = position_ms;
        // The writer never moves back over written data, so a target before m_data_end starts the
        // batch at the data's end.
        m_start_frame = std::max(target, m_data_end);
    }
    m_samples.insert(m_samples.end(), interleaved.begin(), interleaved.end());
    // A trailing partial frame is completed with silence, as the writer does.
    if (const auto rest = m_samples.size() % m_channels) m_samples.resize(m_samples.size() + m_channels - rest, 0);
    if (m_samples.size() / m_channels >= m_limit_frames) flush();
}

void TrackBatch::flush() {
    if (!m_track || m_samples.empty()) return;
    // Write errors are dropped: capture goes on.
    if (m_track->append(m_start_ms, m_samples)) m_data_end = m_start_frame + m_samples.size() / m_channels;
    m_samples.clear();
}

EngineFrameSink::EngineFrameSink(CaptureEngineState& state, AudioSource source, std::shared_ptr<WavTrackWriter> track)
    : m_state(state), m_source(source), m_track(std::move(track)) {}

void EngineFrameSink::gap(const SignalGap& gap) {
    m_state.record_gap(gap.track, gap.start_ms, gap.end_ms, gap.reason);
}

void EngineFrameSink::frame(const PcmFrame& frame) {
    if (m_track.track()) {
        const auto samples = frame_samples(frame);
        m_track.append(frame.position_ms, samples);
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
    m_raw_track.append(start_ms, interleaved);
}

void EngineSourceSink::flush() {
    m_frames.flush();
    m_raw_track.flush();
}

void EngineSourceSink::level(float peak) {
    m_state.levels[static_cast<std::size_t>(m_source)].store(peak, std::memory_order_relaxed);
}

void EngineSourceSink::echo_block(std::int64_t position, std::span<const float> mono_48k) {
    if (m_state.echo_gate) m_state.echo_gate->push(m_source, m_generation, position, mono_48k);
}

}  // namespace quarn::audio
