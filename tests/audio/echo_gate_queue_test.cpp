#include <gtest/gtest.h>

#include "audio/echo_gate_queues.h"
#include "signal_test_support.h"

namespace quarn::audio {
namespace {

std::vector<float> block_of(float value, std::size_t count = kBlockSamples) { return std::vector<float>(count, value); }

std::vector<float> drain(BlockQueue& queue) {
    std::vector<float> all;
    while (!queue.empty()) {
        all.insert(all.end(), queue.front().samples.begin(), queue.front().samples.end());
        queue.pop_front();
    }
    return all;
}

TEST(BlockQueue, PlacesPushesOnItsGrid) {
    BlockQueue queue;
    queue.push(960, block_of(1.0f));
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().position, 960);
    EXPECT_EQ(queue.next_position(), 1440);

    // Already covered: dropped whole.
    queue.push(960, block_of(2.0f));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.pending(), 0u);

    // 5 ms beyond the grid: 240 zeros first.
    queue.push(1440 + 240, block_of(3.0f));
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.pending(), 240u);
    queue.pop_front();
    EXPECT_EQ(queue.front().position, 1440);
    EXPECT_EQ(queue.front().samples[239], 0.0f);
    EXPECT_EQ(queue.front().samples[240], 3.0f);

    // A partly covered push loses only its covered part.
    BlockQueue partial;
    partial.push(0, block_of(1.0f, 600));
    partial.push(300, block_of(2.0f, 600));  // 300 of it already covered
    EXPECT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial.pending(), 420u);
}

TEST(BlockQueue, PacketsThatDoNotFillBlocksStayContinuous) {
    // 1024-sample packets placed at whole milliseconds (0, 21, 42, 64 ms …): neither silence nor
    // lost samples between them.
    BlockQueue queue;
    std::vector<float> pushed;
    for (int n = 0; n < 40; ++n) {
        const std::int64_t start_ms = n * 1024 / 48;
        std::vector<float> packet(1024);
        for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<float>(pushed.size() + i + 1);
        queue.push(start_ms * 48, packet);
        pushed.insert(pushed.end(), packet.begin(), packet.end());
    }
    const auto got = drain(queue);
    pushed.resize(got.size());
    EXPECT_EQ(got, pushed);
}

TEST(BlockQueue, TrimDropsTheOldestBeyondFiveHundred) {
    BlockQueue queue;
    for (int i = 0; i < 501; ++i) queue.push(i * 480, block_of(0.1f));
    std::vector<DegradedInterval> degraded;
    queue.trim(degraded);
    EXPECT_EQ(queue.size(), 500u);
    EXPECT_EQ(degraded, (std::vector<DegradedInterval>{{0, 10}}));
    EXPECT_EQ(queue.front().position, 480);
}

TEST(BlockQueue, ALongHoleCannotGrowTheQueueWithoutBound) {
    BlockQueue queue;
    queue.push(0, block_of(0.1f));
    queue.push(600LL * 48'000, block_of(0.2f));  // ten minutes later
    EXPECT_LE(queue.size(), 2000u);
    std::vector<DegradedInterval> degraded;
    queue.trim(degraded);
    EXPECT_EQ(queue.size(), 500u);
    ASSERT_FALSE(degraded.empty());
    EXPECT_EQ(degraded.front().start_ms, 0u);
    // Dropped blocks are adjacent, so they merge into one stretch ending where the queue resumes.
    EXPECT_EQ(degraded.back().end_ms, queue.front().position * 1000 / 48'000);
    EXPECT_EQ(queue.front().samples[0], 0.0f);
}

TEST(BlockInterval, CoversTheBlockInMilliseconds) {
    EXPECT_EQ(block_interval(9600), (DegradedInterval{200, 210}));
    EXPECT_EQ(block_interval(-480), (DegradedInterval{0, 0}));
    EXPECT_EQ(block_interval(-240), (DegradedInterval{0, 5}));
}

struct Pairing {
    BlockQueue near, far;
    std::uint64_t wait = 0;
    GatePass pass;

    std::vector<GateStepKind> kinds() {
        std::vector<GateStepKind> out;
        for (const auto& step : pass.steps) out.push_back(step.kind);
        return out;
    }
    void run() { plan_gate_pass(near, far, wait, pass); }
};

TEST(GatePairing, SystemBlockWithNoMicrophoneLeavesAsSystemAudio) {
    Pairing p;
    p.far.push(0, block_of(0.5f));
    p.run();
    EXPECT_EQ(p.kinds(), std::vector<GateStepKind>{GateStepKind::SystemOnly});
    EXPECT_TRUE(p.far.empty());
    EXPECT_TRUE(p.pass.degraded.empty());
}

TEST(GatePairing, SamePositionsPairAndOlderSystemBlocksGoFirst) {
    Pairing p;
    p.far.push(0, block_of(0.5f, 960));
    p.near.push(480, block_of(0.25f));
    p.run();
    EXPECT_EQ(p.kinds(), (std::vector<GateStepKind>{GateStepKind::SystemOnly, GateStepKind::Paired}));
    const auto& paired = p.pass.steps[1];
    EXPECT_EQ(p.pass.blocks[paired.near].position, 480);
    EXPECT_EQ(p.pass.blocks[paired.far].position, 480);
    EXPECT_EQ(p.pass.blocks[paired.near].samples[0], 0.25f);
}

TEST(GatePairing, UnpairedMicrophoneWaitsThirtyPassesThenIsDegraded) {
    Pairing p;
    p.near.push(9600, block_of(0.3f));
    for (int pass = 1; pass < 30; ++pass) {
        p.run();
        ASSERT_TRUE(p.pass.steps.empty()) << pass;
    }
    p.run();
    EXPECT_EQ(p.kinds(), std::vector<GateStepKind>{GateStepKind::MicAlone});
    EXPECT_EQ(p.pass.degraded, (std::vector<DegradedInterval>{{200, 210}}));
}

TEST(GatePairing, ThirtyQueuedMicrophoneBlocksDoNotWait) {
    Pairing p;
    p.near.push(0, block_of(0.3f, 30 * 480));
    p.run();
    // The first goes at once; then 29 remain, fewer than 30, and they wait.
    EXPECT_EQ(p.kinds(), std::vector<GateStepKind>{GateStepKind::MicAlone});
    EXPECT_EQ(p.near.size(), 29u);
}

TEST(GatePairing, SystemPushRestartsTheWait) {
    EchoQueues queues;
    GatePass pass;
    queues.push_near(48'000, block_of(0.3f));
    for (int i = 0; i < 29; ++i) queues.take_pass(pass);
    queues.push_far(0, block_of(0.1f));  // older system audio: the counter restarts
    queues.take_pass(pass);
    ASSERT_EQ(pass.steps.size(), 1u);
    EXPECT_EQ(pass.steps[0].kind, GateStepKind::SystemOnly);
    for (int i = 0; i < 28; ++i) {
        queues.take_pass(pass);
        ASSERT_TRUE(pass.steps.empty()) << i;
    }
    queues.take_pass(pass);
    ASSERT_EQ(pass.steps.size(), 1u);
    EXPECT_EQ(pass.steps[0].kind, GateStepKind::MicAlone);
}

TEST(GatePairing, GridsThatNeverMeetPairAfterARealign) {
    EchoQueues queues;
    GatePass pass;
    queues.push_near(1920, block_of(0.3f, 960));
    queues.push_far(2000, block_of(0.1f, 960));
    queues.take_pass(pass);
    EXPECT_EQ(pass.steps.size(), 0u);  // near is older and waits

    queues.realign();
    // Both continue at the later next position, 2960.
    queues.push_near(2960, block_of(0.3f));
    queues.push_far(2960, block_of(0.1f));
    queues.take_pass(pass);
    ASSERT_EQ(pass.steps.size(), 1u);
    EXPECT_EQ(pass.steps[0].kind, GateStepKind::Paired);
    EXPECT_EQ(pass.blocks[pass.steps[0].near].position, 2960);
}

TEST(GatePairing, TrimsComeFirstNearBeforeFar) {
    Pairing p;
    p.near.push(480, block_of(0.1f, 501 * 480));
    p.far.push(0, block_of(0.1f, 502 * 480));
    p.run();
    ASSERT_GE(p.pass.degraded.size(), 2u);
    EXPECT_EQ(p.pass.degraded[0], (DegradedInterval{10, 20}));  // near's oldest
    EXPECT_EQ(p.pass.degraded[1], (DegradedInterval{0, 10}));   // far's oldest
}

}  // namespace
}  // namespace quarn::audio
