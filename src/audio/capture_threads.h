#pragma once
// The bodies of the engine's threads. Each holds the shared state and returns once the stop flag
// is set, after delivering its last frames and finishing its own tracks.

#include <memory>

#include "audio/capture_state.h"

namespace quarn::audio {

// One source's device stream, reopened whenever the generation changes or the stream is lost.
// Without the echo gate it writes `frames_track` and sends the source's frames; with it, it hands
// its blocks to the echo gate (which may run the gate's pass right there). `raw_track` takes the
// device audio in its declared layout.
void capture_thread(std::shared_ptr<CaptureEngineState> state, std::shared_ptr<WavTrackWriter> frames_track,
                    std::shared_ptr<WavTrackWriter> raw_track, AudioSource source);

// The echo gate's own thread (state->echo_gate): sets the manifest's engine, runs a pass now and
// then, and finishes the gate's tracks at the stop.
void echo_gate_thread(std::shared_ptr<CaptureEngineState> state);

// Sends both sources' latest peaks every 200 ms, also while paused.
void levels_thread(std::shared_ptr<CaptureEngineState> state);

}  // namespace quarn::audio
