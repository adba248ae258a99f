#pragma once
// Where the engine's signal paths deliver: frames to their 16 kHz track and to the owner, gaps to
// the manifest, raw samples to the raw track, levels and echo blocks to the shared state.

#include <memory>

#include "audio/capture_state.h"
#include "audio/signal_source_path.h"

namespace quarn::audio {

// The 16 kHz stream of one source: each frame is appended to the track (if any) at its position
// and sent as a Frame event; a capture gap goes to the manifest first.
class EngineFrameSink : public FrameSink {
public:
    EngineFrameSink(CaptureEngineState& state, AudioSource source, std::shared_ptr<WavTrackWriter> track);
    void gap(const SignalGap& gap) override;
    void frame(const PcmFrame& frame) override;

private:
    CaptureEngineState& m_state;
    AudioSource m_source;
    std::shared_ptr<WavTrackWriter> m_track;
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

private:
    CaptureEngineState& m_state;
    AudioSource m_source;
    EngineFrameSink m_frames;
    std::shared_ptr<WavTrackWriter> m_raw_track;
};

}  // namespace quarn::audio
