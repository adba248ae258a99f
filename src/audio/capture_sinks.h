#pragma once
// Where the engine's signal paths deliver: frames to their 16 kHz track and to the owner, gaps to
// the manifest, raw samples to the raw track, levels and echo blocks to the shared state.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/capture_state.h"
#include "audio/signal_source_path.h"

namespace quarn::audio {

// Appends to a track in batches: blocks that follow one another are joined in memory and written
// together once 100 ms have gathered (a write per packet was most of capture's cost). The file
// ends up exactly as single appends would leave it; a crash of the process loses at most the
// batch. Used by one thread at a time; the owner flushes before the track is finished.
class TrackBatch {
public:
    explicit TrackBatch(std::shared_ptr<WavTrackWriter> track);
    void append(std::uint64_t position_ms, std::span<const std::int16_t> interleaved);
    void flush();
    const std::shared_ptr<WavTrackWriter>& track() const { return m_track; }

private:
    std::shared_ptr<WavTrackWriter> m_track;
    std::uint64_t m_rate = 1;
    std::uint64_t m_channels = 1;
    std::uint64_t m_limit_frames = 0;  // 100 ms
    std::vector<std::int16_t> m_samples;
    std::uint64_t m_start_ms = 0;     // where the batch was asked to start
    std::uint64_t m_start_frame = 0;  // where it lands in the data
    std::uint64_t m_data_end = 0;     // frames in the file's data, as this batch's track wrote them
};

// The 16 kHz stream of one source: each frame is appended to the track (if any) at its position
// and sent as a Frame event; a capture gap goes to the manifest first.
class EngineFrameSink : public FrameSink {
public:
    EngineFrameSink(CaptureEngineState& state, AudioSource source, std::shared_ptr<WavTrackWriter> track);
    void gap(const SignalGap& gap) override;
    void frame(const PcmFrame& frame) override;
    // Writes what the track's batch holds.
    void flush() { m_track.flush(); }

private:
    CaptureEngineState& m_state;
    AudioSource m_source;
    TrackBatch m_track;
};

// Everything one capture thread's packets produce. Track write errors are dropped: capture goes on.
class EngineSourceSink : public SourceSink {
public:
    EngineSourceSink(CaptureEngineState& state, AudioSource source, std::shared_ptr<WavTrackWriter> frames_track,
                     std::shared_ptr<WavTrackWriter> raw_track);
    void gap(const SignalGap& gap) override;
    void frame(const PcmFrame& frame) override { m_frames.frame(frame); }
    void raw(std::uint64_t start_ms, std::span<const std::int16_t> interleaved) override;
    void level(float peak) override;
    void echo_block(std::int64_t position, std::span<const float> mono_48k) override;

    // The generation of the stream whose packets come next.
    void set_generation(std::uint32_t generation) { m_generation = generation; }
    // Writes what the tracks' batches hold.
    void flush();

private:
    CaptureEngineState& m_state;
    AudioSource m_source;
    std::uint32_t m_generation = 0;
    EngineFrameSink m_frames;
    TrackBatch m_raw_track;
};

}  // namespace quarn::audio
