#include <gtest/gtest.h>

#include <cmath>

#include "audio/echo_gate.h"
#include "audio/echo_gate_stage.h"
#include "core/thread.h"
#include "signal_test_support.h"

namespace quarn::audio {
namespace {

constexpr std::size_t kDelay = 8 * 48;  // 8 ms

TEST(EchoGate, DecimateTakesMeansOfWholeRuns) {
    std::vector<float> out;
    EchoGate::decimate(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, 3, out);
    EXPECT_EQ(out, (std::vector<float>{2, 5}));
    EchoGate::decimate(std::vector<float>{1, 2}, 3, out);
    EXPECT_TRUE(out.empty());
    EXPECT_THROW(EchoGate::decimate(std::vector<float>{1}, 0, out), core::Panic);
}

TEST(DecimatedHistory, KeepsTheNewestValues) {
    DecimatedHistory history(4);
    history.append(std::vector<float>{1, 2, 3});
    history.append(std::vector<float>{4, 5, 6});
    EXPECT_EQ(history.size(), 4u);
    std::vector<float> newest(3);
    history.copy_newest(3, newest);
    EXPECT_EQ(newest, (std::vector<float>{4, 5, 6}));
    history.append(std::vector<float>{7, 8, 9, 10, 11});
    std::vector<float> all(4);
    history.copy_newest(4, all);
    EXPECT_EQ(all, (std::vector<float>{8, 9, 10, 11}));
}

// Runs `blocks` 10 ms blocks through the gate; near = mic_gain × far delayed, plus `voice`
// (if any) from block `voice_from` on. Returns, per block, whether the near block came out muted.
struct Scenario {
    float far_amplitude;
    float mic_gain;
    std::size_t blocks;
    std::size_t voice_from = SIZE_MAX;
    float voice_amplitude = 0.0f;
};

std::vector<bool> run_scenario(const Scenario& s) {
    const std::size_t total = s.blocks * kBlockSamples;
    const auto far = signal_test::noise(total + kDelay, s.far_amplitude, 7);
    const auto voice = signal_test::noise(total, s.voice_amplitude, 99);
    EchoGate gate;
    std::vector<bool> muted;
    for (std::size_t b = 0; b < s.blocks; ++b) {
        std::vector<float> far_block(far.begin() + static_cast<long>(kDelay + b * kBlockSamples),
                                     far.begin() + static_cast<long>(kDelay + (b + 1) * kBlockSamples));
        std::vector<float> near_block(kBlockSamples);
        for (std::size_t i = 0; i < kBlockSamples; ++i) {
            const std::size_t at = b * kBlockSamples + i;
            near_block[i] = s.mic_gain * far[at] + (b >= s.voice_from ? voice[at] : 0.0f);
        }
        gate.push_far(far_block);
        gate.process_near(near_block);
        muted.push_back(std::all_of(near_block.begin(), near_block.end(), [](float v) { return v == 0.0f; }));
    }
    return muted;
}

TEST(EchoGate, DelayedQuarterLevelCopyClosesAfterTwoAnalyses) {
    // System at RMS 0.1 (uniform noise of amplitude 0.1·√3), microphone a quarter of it 8 ms later.
    const auto muted = run_scenario({0.1f * std::sqrt(3.0f), 0.25f, 100});
    for (std::size_t b = 0; b < 49; ++b) EXPECT_FALSE(muted[b]) << b;  // first analysis at block 24 decides once
    for (std::size_t b = 49; b < 100; ++b) EXPECT_TRUE(muted[b]) << b;
}

TEST(EchoGate, LouderVoiceOpensAtTheNextAnalysis) {
    const auto muted = run_scenario({0.1f * std::sqrt(3.0f), 0.25f, 120, 60, 0.2f});
    EXPECT_TRUE(muted[49]);
    EXPECT_TRUE(muted[73]);    // the voice started at 60; the gate holds until the next analysis
    EXPECT_FALSE(muted[74]);   // analysis at the 75th block: mic louder than 0.8 of the system
    for (std::size_t b = 74; b < 120; ++b) EXPECT_FALSE(muted[b]) << b;
}

TEST(EchoGate, SilentSystemNeverCloses) {
    const auto muted = run_scenario({0.004f, 0.25f, 200});
    EXPECT_EQ(std::count(muted.begin(), muted.end(), true), 0);
}

TEST(EchoGate, SilentMicrophoneWhilePlayingCountsAsEcho) {
    // RMS of the mic 0.0025, below 0.004; no correlation needed.
    const auto muted = run_scenario({0.1f * std::sqrt(3.0f), 0.0f, 60, 0, 0.0025f * std::sqrt(3.0f)});
    EXPECT_FALSE(muted[48]);
    EXPECT_TRUE(muted[49]);
}

TEST(EchoGate, UncorrelatedQuietMicrophoneStaysOpen) {
    const auto muted = run_scenario({0.1f * std::sqrt(3.0f), 0.0f, 200, 0, 0.03f * std::sqrt(3.0f)});
    EXPECT_EQ(std::count(muted.begin(), muted.end(), true), 0);
}

TEST(EchoGate, ResetOpensTheGateAndForgetsTheHistory) {
    EchoGate gate;
    const auto far = signal_test::noise(60 * kBlockSamples, 0.2f, 3);
    std::vector<float> silent(kBlockSamples, 0.0f);
    for (std::size_t b = 0; b < 50; ++b) {
        gate.push_far(std::span(far).subspan(b * kBlockSamples, kBlockSamples));
        gate.process_near(silent);
    }
    EXPECT_TRUE(gate.gate_closed());
    gate.reset();
    EXPECT_FALSE(gate.gate_closed());
    EXPECT_EQ(gate.echo_count(), 0u);
}

class FrameLog : public FrameSink {
public:
    void gap(const SignalGap& gap) override { gaps.push_back(gap); }
    void frame(const PcmFrame& frame) override { positions.push_back(frame.position_ms); }
    std::vector<SignalGap> gaps;
    std::vector<std::uint64_t> positions;
};

TEST(EchoGateStage, BlocksGoOutAtTheirTimelinePositions) {
    EchoQueues queues;
    EchoGateStage stage;
    GatePass pass;
    FrameLog mic, system;
    // From 2 s on: a far block alone first, then four pairs.
    queues.push_far(96'000, std::vector<float>(480, 0.1f), 0);
    queues.push_far(96'480, std::vector<float>(4 * 480, 0.1f), 0);
    queues.push_near(96'480, std::vector<float>(4 * 480, 0.1f), 0);
    queues.take_pass(pass);
    stage.run(pass, mic, system);
    stage.finish(mic, system);
    EXPECT_EQ(mic.positions, (std::vector<std::uint64_t>{2010, 2030}));  // 40 ms: 2 whole frames
    EXPECT_EQ(system.positions, (std::vector<std::uint64_t>{2000, 2020, 2040}));  // 50 ms: 2 frames + padded
    EXPECT_TRUE(mic.gaps.empty());
    EXPECT_TRUE(system.gaps.empty());
}

TEST(EchoGateStage, TrimmedBlocksLeaveAGapInsteadOfShiftingTheTrack) {
    EchoQueues queues;
    EchoGateStage stage;
    GatePass pass;
    FrameLog mic, system;
    // The gate fell behind: 600 system blocks queued, the oldest 100 are trimmed.
    queues.push_far(0, std::vector<float>(480, 0.1f), 0);
    queues.take_pass(pass);
    stage.run(pass, mic, system);
    queues.push_far(480, std::vector<float>(600 * 480, 0.1f), 0);
    queues.take_pass(pass);
    EXPECT_EQ(pass.degraded.size(), 100u);
    stage.run(pass, mic, system);
    ASSERT_EQ(system.gaps.size(), 1u);
    EXPECT_EQ(system.gaps[0], (SignalGap{"system_processed", 0, 1000, "capture_gap"}));
    // 601 blocks of 10 ms; frames still end where the audio ends on the timeline.
    EXPECT_EQ(system.positions.back(), 6000u - 20u);
}

}  // namespace
}  // namespace quarn::audio
