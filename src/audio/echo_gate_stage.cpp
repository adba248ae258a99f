/*
 * Feeds each step of a pass to the echo gate in order, then hands the blocks, resampled to the
 * frame rate, to the framer of their source. A generation change resets the gate and both framers
 * together through reset_gate.
 */
#include "audio/echo_gate_stage.h"

#include <algorithm>

namespace quarn::audio {

EchoGateStage::EchoGateStage()
    : m_resampler(kTimelineRate, kFrameRate), m_mic_framer(AudioSource::Mic), m_system_framer(AudioSource::System) {
    m_16k.reserve(kBlockSamples);
}

void EchoGateStage::reset_gate() {
    m_gate.reset();
    m_mic_framer.reset();
    m_system_framer.reset();
}

void EchoGateStage::run(GatePass& pass, FrameSink& mic, FrameSink& system) {
    for (const GateStep& step : pass.steps) {
        switch (step.kind) {
            case GateStepKind::SystemOnly:
                // Audio that played while nobody could have spoken over it stays out of the history.
                output(pass.blocks[step.far], AudioSource::System, system);
                break;
            case GateStepKind::Paired: {
                AudioBlock& near = pass.blocks[step.near];
                const AudioBlock& far = pass.blocks[step.far];
                // Far goes in first so that the near analysis sees the system audio of the same
                // place. The near block is muted in place before it is output.
                m_gate.push_far(far.samples);
                m_gate.process_near(near.samples);
                output(near, AudioSource::Mic, mic);
                output(far, AudioSource::System, system);
                break;
            }
            case GateStepKind::MicAlone:
            case GateStepKind::MicLeading: {
                AudioBlock& near = pass.blocks[step.near];
                // A silent block stands in for the missing system audio, so both gate histories
                // keep the same length and the microphone is judged against silence.
                m_gate.push_far(m_silence);
                m_gate.process_near(near.samples);
                output(near, AudioSource::Mic, mic);
                break;
            }
        }
    }
}

void EchoGateStage::output(const AudioBlock& block, AudioSource source, FrameSink& sink) {
    m_resampler.process(block.samples, m_16k);
    // Negative positions clamp to 0. A position of 2 × kTimelineRate gives 2000 ms.
    const auto position_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(block.position, 0)) * 1000 / kTimelineRate;
    (source == AudioSource::Mic ? m_mic_framer : m_system_framer).push(m_16k, position_ms, sink);
}

void EchoGateStage::finish(FrameSink& mic, FrameSink& system) {
    m_mic_framer.finish(mic);
    m_system_framer.finish(system);
}

}  // namespace quarn::audio
