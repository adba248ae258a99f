#include "audio/echo_gate_stage.h"

namespace quarn::audio {

EchoGateStage::EchoGateStage()
    : m_resampler(kTimelineRate, kFrameRate), m_mic_framer(AudioSource::Mic), m_system_framer(AudioSource::System) {
    m_16k.reserve(kBlockSamples);
}

void EchoGateStage::run(GatePass& pass, FrameSink& mic, FrameSink& system) {
    for (const GateStep& step : pass.steps) {
        switch (step.kind) {
            case GateStepKind::SystemOnly:
                // Audio that played while nobody could have spoken over it stays out of the history.
                output(pass.blocks[step.far].samples, AudioSource::System, system);
                break;
            case GateStepKind::Paired: {
                auto& near = pass.blocks[step.near].samples;
                const auto& far = pass.blocks[step.far].samples;
                m_gate.push_far(far);
                m_gate.process_near(near);
                output(near, AudioSource::Mic, mic);
                output(far, AudioSource::System, system);
                break;
            }
            case GateStepKind::MicAlone: {
                auto& near = pass.blocks[step.near].samples;
                m_gate.push_far(m_silence);
                m_gate.process_near(near);
                output(near, AudioSource::Mic, mic);
                break;
            }
        }
    }
}

void EchoGateStage::output(std::span<const float> block, AudioSource source, FrameSink& sink) {
    const bool is_mic = source == AudioSource::Mic;
    std::uint64_t& produced = is_mic ? m_mic_samples : m_system_samples;
    m_resampler.process(block, m_16k);
    (is_mic ? m_mic_framer : m_system_framer).push(m_16k, produced * 1000 / kFrameRate, sink);
    produced += m_16k.size();
}

void EchoGateStage::finish(FrameSink& mic, FrameSink& system) {
    m_mic_framer.finish(mic);
    m_system_framer.finish(system);
}

}  // namespace quarn::audio
