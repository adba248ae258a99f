#pragma once
// The echo-gate thread's own signal work on the blocks a pass took out: the gate decision, the
// 48 → 16 kHz resampling and the 20 ms frames of both sources. Runs outside the queue lock.
// Every block goes out at its own place on the recording's timeline, so the 16 kHz tracks line up
// with the raw tracks and with each other; blocks lost to a trim become zero-filled "capture_gap"
// holes instead of shifting everything after them.

#include <array>
#include <cstdint>
#include <vector>

#include "audio/echo_gate.h"
#include "audio/echo_gate_queues.h"
#include "audio/framer.h"
#include "audio/resampler.h"
#include "audio/signal_types.h"

namespace quarn::audio {

class EchoGateStage {
public:
    EchoGateStage();

    // A generation change resets the decision, and the frames of both sources start a new stream
    // life at their next block, as a capture thread's do when it reopens its device.
    void reset_gate();

    // Gates and outputs the pass's steps in order: a pair gives the microphone block, then the
    // system block. Near blocks in `pass` are muted in place when gated.
    void run(GatePass& pass, FrameSink& mic, FrameSink& system);

    // Shutdown: the last zero-padded frames, microphone first.
    void finish(FrameSink& mic, FrameSink& system);

    const EchoGate& gate() const { return m_gate; }

private:
    void output(const AudioBlock& block, AudioSource source, FrameSink& sink);

    EchoGate m_gate;
    LinearResampler m_resampler;  // each 480-sample block yields its samples 0, 3, …, 477
    PcmFramer m_mic_framer;
    PcmFramer m_system_framer;
    std::array<float, kBlockSamples> m_silence{};
    std::vector<float> m_16k;
};

}  // namespace quarn::audio
