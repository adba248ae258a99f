#pragma once
// The bodies of the engine's threads. Each holds the shared state and returns once the stop flag
// is set, after delivering its last frames and finishing its own tracks.

#include <memory>

#include "audio/capture_state.h"

namespace quarn::audio {

// One source's device stream, reopened whenever the generation changes or the stream is lost.
// Without the echo gate it writes `frames_track` and sends the source's frames; with it, it only
// feeds the source's echo queue. `raw_track` takes the device audio in its declared layout.
void capture_thread(std::shared_ptr<CaptureEngineState> state, std::shared_ptr<WavTrackWriter> frames_track,
                    std::shared_ptr<WavTrackWriter> raw_track, AudioSource source);

// Pairs the queued blocks of both sources, gates the microphone and produces both 16 kHz tracks
// and the frames of both sources.
void echo_gate_thread(std::shared_ptr<CaptureEngineState> state, std::shared_ptr<WavTrackWriter> mic_track,
                      std::shared_ptr<WavTrackWriter> system_track);

// Sends both sources' latest peaks every 200 ms, also while paused.
void levels_thread(std::shared_ptr<CaptureEngineState> state);

}  // namespace quarn::audio
