#include <gtest/gtest.h>

#include <algorithm>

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
    PairingState state;
    GatePass pass;

    std::vector<GateStepKind> kinds() {
        std::vector<GateStepKind> out;
        for (const auto& step : pass.steps) out.push_back(step.kind);
        return out;
    }
    void run() { plan_gate_pass(near, far, state, pass); }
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

TEST(GatePairing, UnpairedMicrophoneWaitsThirtyPassesThenIsJudgedByTheLateSystemAudio) {
    for (const float late_level : {0.1f, 0.001f}) {
        SCOPED_TRACE(late_level);
        Pairing p;
        p.far.push(0, block_of(0.1f));  // the system audio runs
        p.run();
        p.near.push(9600, block_of(0.3f));
        for (int pass = 1; pass < 30; ++pass) {
            p.run();
            ASSERT_TRUE(p.pass.steps.empty()) << pass;
        }
        p.run();
        EXPECT_EQ(p.kinds(), std::vector<GateStepKind>{GateStepKind::MicAlone});
        EXPECT_TRUE(p.pass.degraded.empty()) << "not known yet";
        // The system audio of its place arrives late: sound there means the gate missed its
        // reference; silence means nothing could have echoed.
        p.far.push(9600, block_of(late_level));  // after silence from 480 on
        p.run();
        EXPECT_EQ(p.kinds(), std::vector<GateStepKind>(20, GateStepKind::SystemOnly));
        const std::vector<DegradedInterval> expected =
            late_level > 0.01f ? std::vector<DegradedInterval>{{200, 210}} : std::vector<DegradedInterval>{};
        EXPECT_EQ(p.pass.degraded, expected);
    }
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
    queues.push_near(48'000, block_of(0.3f), 0);
    for (int i = 0; i < 29; ++i) queues.take_pass(pass);
    queues.push_far(0, block_of(0.1f), 0);  // older system audio: the counter restarts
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

struct StartCase {
    const char* name;
    std::int64_t near_ms;  // where each stream's first packet lies on the timeline
    std::int64_t far_ms;
};

class GateStarts : public ::testing::TestWithParam<StartCase> {};

// Both streams deliver 10 ms packets from their first one on; the gate runs a pass after each
// round. Whatever the offsets, blocks pair from the first block both streams cover, and nothing
// is degraded.
TEST_P(GateStarts, PairFromTheFirstCommonBlockWithNothingDegraded) {
    const StartCase& start = GetParam();
    EchoQueues queues;
    GatePass pass;
    std::vector<GateStep> steps;
    std::vector<std::int64_t> paired, leading;
    for (int round = 0; round < 40; ++round) {
        queues.push_near((start.near_ms + round * 10) * 48, block_of(0.3f), 0);
        queues.push_far((start.far_ms + round * 10) * 48, block_of(0.1f), 0);
        queues.take_pass(pass);
        EXPECT_TRUE(pass.degraded.empty()) << "round " << round;
        for (const GateStep& step : pass.steps) {
            if (step.kind == GateStepKind::Paired) paired.push_back(pass.blocks[step.near].position);
            if (step.kind == GateStepKind::MicLeading) leading.push_back(pass.blocks[step.near].position);
            EXPECT_NE(step.kind, GateStepKind::MicAlone);
        }
    }
    const std::int64_t first_common = block_grid_floor(std::max(start.near_ms, start.far_ms) * 48);
    ASSERT_FALSE(paired.empty());
    EXPECT_EQ(paired.front(), first_common);
    // Every block both streams filled has paired (the last one of each may still be forming).
    const std::int64_t common_ms = std::min(start.near_ms, start.far_ms) + 400 - std::max(start.near_ms, start.far_ms);
    EXPECT_GE(static_cast<std::int64_t>(paired.size()), common_ms / 10 - 1);
    for (std::size_t i = 1; i < paired.size(); ++i) EXPECT_EQ(paired[i], paired[i - 1] + 480) << i;
    // Microphone blocks from before the system stream began go out at once, in order.
    for (std::size_t i = 0; i < leading.size(); ++i)
        EXPECT_EQ(leading[i], block_grid_floor(start.near_ms * 48) + static_cast<std::int64_t>(i) * 480);
    if (!leading.empty()) {
        EXPECT_EQ(leading.back() + 480, first_common);
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, GateStarts,
                         ::testing::Values(StartCase{"MicOneMsLater", 1275, 1274},
                                           StartCase{"SystemOneMsLater", 1274, 1275},
                                           StartCase{"BothOnTheGrid", 1270, 1270},
                                           StartCase{"AcrossABlockEdge", 1279, 1281},
                                           StartCase{"AcrossABlockEdgeSystemFirst", 1281, 1279},
                                           StartCase{"NineMsApartAtZero", 0, 9},
                                           StartCase{"MicThirtyMsFirst", 5, 35},
                                           StartCase{"SystemThirtyMsFirst", 35, 5},
                                           StartCase{"MicAQuarterSecondFirst", 1003, 1257}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BlockQueue, FirstPushStartsAtTheGridPointBeforeIt) {
    // 1275 ms lies 5 ms past the grid point 1270 ms: the block starts there with 240 zeros.
    BlockQueue queue;
    queue.push(1275 * 48, block_of(1.0f, 960));
    EXPECT_EQ(queue.origin(), 1270 * 48);
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue.front().position, 1270 * 48);
    EXPECT_EQ(queue.front().samples[239], 0.0f);
    EXPECT_EQ(queue.front().samples[240], 1.0f);
    EXPECT_EQ(queue.pending(), 240u);
    EXPECT_EQ(block_grid_floor(-1), -480);
    EXPECT_EQ(block_grid_floor(479), 0);
}

TEST(GatePairing, AfterARealignBothQueuesStartAfreshOnTheSameGrid) {
    EchoQueues queues;
    GatePass pass;
    queues.push_near(1920, block_of(0.3f, 960), 0);
    queues.push_far(2000, block_of(0.1f, 960), 0);
    queues.take_pass(pass);
    ASSERT_EQ(pass.steps.size(), 2u);  // one grid: both blocks at 1920 pair, then those at 2400
    EXPECT_EQ(pass.steps[0].kind, GateStepKind::Paired);
    EXPECT_EQ(pass.blocks[pass.steps[0].near].position, 1920);

    queues.push_far(2880, block_of(0.1f, 480), 0);
    queues.realign();
    // Each new stream begins where it begins; 3365 and 3361 lie in the block at 3360.
    queues.push_near(3365, block_of(0.3f), 0);
    queues.push_far(3361, block_of(0.1f), 0);
    queues.take_pass(pass);
    ASSERT_EQ(pass.steps.size(), 1u);
    EXPECT_EQ(pass.steps[0].kind, GateStepKind::Paired);
    EXPECT_EQ(pass.blocks[pass.steps[0].near].position, 3360);
    EXPECT_TRUE(pass.degraded.empty());
}

TEST(GatePairing, ANewerGenerationRealignsAndAnOlderOnesBlocksAreDropped) {
    EchoQueues queues;
    GatePass pass;
    queues.push_near(0, block_of(0.3f), 0);
    queues.push_near(480, block_of(0.3f), 1);  // a reopened stream: the queues start afresh
    queues.push_far(0, block_of(0.1f), 0);     // a thread still draining its old stream
    queues.push_far(480, block_of(0.1f), 1);
    queues.take_pass(pass);
    EXPECT_TRUE(pass.restarted);
    ASSERT_EQ(pass.steps.size(), 1u);
    EXPECT_EQ(pass.steps[0].kind, GateStepKind::Paired);
    EXPECT_EQ(pass.blocks[pass.steps[0].near].position, 480);
    queues.take_pass(pass);
    EXPECT_FALSE(pass.restarted);
}

TEST(GatePairing, MicrophoneAudioBeforeALateSystemStreamIsNotDegraded) {
    // An idle output's loopback wakes up late: 500 ms of microphone audio go out alone meanwhile.
    EchoQueues queues;
    GatePass pass;
    std::vector<GateStepKind> kinds;
    std::vector<DegradedInterval> degraded;
    for (int round = 0; round < 80; ++round) {
        queues.push_near((1000 + round * 10) * 48, block_of(0.3f), 0);
        if (round >= 50) queues.push_far((1000 + round * 10) * 48, block_of(0.1f), 0);
        queues.take_pass(pass);
        for (const GateStep& step : pass.steps) kinds.push_back(step.kind);
        degraded.insert(degraded.end(), pass.degraded.begin(), pass.degraded.end());
    }
    queues.finish(degraded);
    EXPECT_TRUE(degraded.empty());
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), GateStepKind::MicAlone), 50);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), GateStepKind::Paired), 30);
}

TEST(GatePairing, MicrophoneAudioIsDegradedWhenTheSystemStreamNeverBegins) {
    EchoQueues queues;
    GatePass pass;
    std::vector<DegradedInterval> degraded;
    for (int round = 0; round < 40; ++round) {
        queues.push_near(round * 480, block_of(0.3f), 0);
        queues.take_pass(pass);
        degraded.insert(degraded.end(), pass.degraded.begin(), pass.degraded.end());
    }
    EXPECT_TRUE(degraded.empty()) << "not judged while the system audio may still begin";
    queues.realign();  // a new generation: the old one never had system audio
    queues.take_pass(pass);
    EXPECT_EQ(pass.degraded, (std::vector<DegradedInterval>{{0, 400}}));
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
