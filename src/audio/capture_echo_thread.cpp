#include "audio/capture_sinks.h"
#include "audio/capture_threads.h"
#include "audio/echo_gate_stage.h"

namespace quarn::audio {

namespace {

constexpr auto kIdlePass = std::chrono::milliseconds(8);

}  // namespace

void echo_gate_thread(std::shared_ptr<CaptureEngineState> state, std::shared_ptr<WavTrackWriter> mic_track,
                      std::shared_ptr<WavTrackWriter> system_track) {
    state->set_engine("gate");
    EchoQueues& queues = *state->echo_queues;
    EchoGateStage stage;
    GatePass pass;
    EngineFrameSink mic(*state, AudioSource::Mic, mic_track);
    EngineFrameSink system(*state, AudioSource::System, system_track);
    std::uint32_t generation = state->generation.load();

    // While paused nothing arrives and no pass runs, so no block times out waiting for a partner
    // that the pause held back; the resume's new generation drops what is left.
    while (state->wait_while_paused()) {
        if (const std::uint32_t now = state->generation.load(); now != generation) {
            generation = now;
            stage.reset_gate();
            queues.realign();
        }
        queues.take_pass(pass);
        // Gating, resampling, track writes and frame sends happen outside the queue lock.
        stage.run(pass, mic, system);
        if (!pass.degraded.empty()) state->add_degraded(pass.degraded);
        if (pass.blocks.empty()) state->sleep_unless_stopped(kIdlePass);
    }

    // Blocks still queued are discarded.
    pass.clear();
    queues.finish(pass.degraded);
    if (!pass.degraded.empty()) state->add_degraded(pass.degraded);
    stage.finish(mic, system);
    (void)mic_track->finish();
    (void)system_track->finish();
}

}  // namespace quarn::audio
