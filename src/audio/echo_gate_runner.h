#pragma once
// The echo gate of one capture. The capture threads hand their blocks over and run whatever pairs
// now on their own time, so a microphone block leaves as soon as its system block is there,
// without waking another thread for it; one of them at a time runs the gate, resamples, writes
// both 16 kHz tracks and sends the frames, outside the queue lock. The gate thread only sets the
// manifest's engine, runs a pass now and then for blocks whose partner stopped coming, and
// finishes the tracks at the stop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "audio/capture_sinks.h"
#include "audio/echo_gate_queues.h"
#include "audio/echo_gate_stage.h"

namespace quarn::audio {

class EchoGateRunner {
public:
    EchoGateRunner(CaptureEngineState& state, std::shared_ptr<WavTrackWriter> mic_track,
                   std::shared_ptr<WavTrackWriter> system_track);

    // A block of the source's stream opened in `generation`; a newer generation starts the queues
    // and the gate afresh, an older one's blocks are dropped.
    void push(AudioSource source, std::uint32_t generation, std::int64_t position, std::span<const float> mono_48k);

    // Runs passes until nothing new is queued; returns at once while another thread runs them,
    // which then takes this call's work too.
    void run_ready();

    // Shutdown: queued blocks are discarded, what was never judged is degraded, the last frames
    // are padded and both tracks finished. Later pushes are ignored.
    void finish();

private:
    CaptureEngineState& m_state;
    EchoQueues m_queues;
    std::atomic<bool> m_pending{false};
    std::mutex m_stage_lock;  // taken with try_lock: no capture thread waits for another's pass
    bool m_finished = false;
    EchoGateStage m_stage;
    GatePass m_pass;
    std::shared_ptr<WavTrackWriter> m_mic_track;
    std::shared_ptr<WavTrackWriter> m_system_track;
    EngineFrameSink m_mic;
    EngineFrameSink m_system;
};

}  // namespace quarn::audio
