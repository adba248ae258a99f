#pragma once
// The two queues between the capture threads and the echo-gate thread, and the pairing rules of
// one gate pass. A pass only moves blocks out under the queue lock; gating, resampling, track
// writes and frame sends happen afterwards, outside it, so a slow disk never stalls capture.

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "audio/block_queue.h"
#include "audio/signal_types.h"

namespace quarn::audio {

enum class GateStepKind {
    SystemOnly,  // a far block with no near block at its position: system audio only
    Paired,      // near and far at the same position
    MicAlone,    // a near block that waited too long for its partner: gated against silence
};

struct GateStep {
    GateStepKind kind;
    std::uint32_t near = 0;  // index into GatePass::blocks (Paired, MicAlone)
    std::uint32_t far = 0;   // index into GatePass::blocks (SystemOnly, Paired)
};

// What one pass took out of the queues, in order. Reused from pass to pass.
struct GatePass {
    GatePass();
    void clear();

    std::vector<AudioBlock> blocks;
    std::vector<GateStep> steps;
    std::vector<DegradedInterval> degraded;  // trims (near, then far), then unpaired near blocks
};

inline constexpr std::uint64_t kGateWaitPasses = 30;
inline constexpr std::size_t kGateWaitBlocks = 30;

// One pass over unlocked queues: trims both, then pairs until a near block must wait.
// `wait_counter` counts passes in which the oldest near block found no partner since the last
// far push.
void plan_gate_pass(BlockQueue& near, BlockQueue& far, std::uint64_t& wait_counter, GatePass& pass);

class EchoQueues {
public:
    // Called by the capture threads; the lock is held only to place the samples.
    void push_near(std::int64_t position, std::span<const float> samples);
    void push_far(std::int64_t position, std::span<const float> samples);

    // A new generation: both grids continue from the later of the two next positions, every queued
    // block and pending sample is dropped, and the wait counter restarts.
    void realign();

    // Replaces `pass` with this pass's blocks and steps (plan_gate_pass under the lock).
    void take_pass(GatePass& pass);

private:
    std::mutex m_lock;
    BlockQueue m_near;
    BlockQueue m_far;
    std::uint64_t m_wait_counter = 0;
};

}  // namespace quarn::audio
