#include "audio/echo_gate_runner.h"

#include "audio/capture_threads.h"

namespace quarn::audio {

namespace {

// How often the gate thread runs a pass of its own: for blocks whose partner stopped coming
// while nothing else is pushed.
constexpr auto kBackstopPass = std::chrono::milliseconds(200);

}  // namespace

EchoGateRunner::EchoGateRunner(CaptureEngineState& state, std::shared_ptr<WavTrackWriter> mic_track,
                               std::shared_ptr<WavTrackWriter> system_track)
    : m_state(state),
      m_mic_track(std::move(mic_track)),
      m_system_track(std::move(system_track)),
      m_mic(state, AudioSource::Mic, m_mic_track),
      m_system(state, AudioSource::System, m_system_track) {}

void EchoGateRunner::push(AudioSource source, std::uint32_t generation, std::int64_t position,
                          std::span<const float> mono_48k) {
    if (source == AudioSource::Mic)
        m_queues.push_near(position, mono_48k, generation);
    else
        m_queues.push_far(position, mono_48k, generation);
    run_ready();
}

void EchoGateRunner::run_ready() {
    m_pending.store(true);
    // A push that comes while the passes run leaves its flag for the loop; one that comes after
    // the last check but before the unlock is caught by the outer loop.
    while (m_pending.load()) {
        std::unique_lock stage(m_stage_lock, std::try_to_lock);
        if (!stage) return;
        while (m_pending.exchange(false)) {
            if (m_finished) return;
            m_queues.take_pass(m_pass);
            if (m_pass.restarted) m_stage.reset_gate();
            m_stage.run(m_pass, m_mic, m_system);
            if (!m_pass.degraded.empty()) m_state.add_degraded(m_pass.degraded);
        }
    }
}

void EchoGateRunner::finish() {
    std::lock_guard stage(m_stage_lock);
    if (m_finished) return;
    m_finished = true;
    m_pass.clear();
    m_queues.finish(m_pass.degraded);
    if (!m_pass.degraded.empty()) m_state.add_degraded(m_pass.degraded);
    m_stage.finish(m_mic, m_system);
    m_mic.flush();
    m_system.flush();
    (void)m_mic_track->finish();
    (void)m_system_track->finish();
}

void echo_gate_thread(std::shared_ptr<CaptureEngineState> state) {
    state->set_engine("gate");
    // While paused nothing arrives and no pass runs, so no block times out waiting for a partner
    // that the pause held back; the resume's new generation drops what is left.
    while (state->wait_while_paused() && state->sleep_unless_stopped(kBackstopPass)) state->echo_gate->run_ready();
    state->echo_gate->finish();
}

}  // namespace quarn::audio
