#pragma once
// The two queues between the capture threads and the echo-gate thread, and the pairing rules of
// one gate pass. A pass only moves blocks out under the queue lock; gating, resampling, track
// writes and frame sends happen afterwards, outside it, so a slow disk never stalls capture.

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/block_queue.h"
#include "audio/signal_types.h"

namespace quarn::audio {

enum class GateStepKind {
    SystemOnly,  // a far block that has no near block of its position, and will get none
    Paired,      // near and far at the same position
    MicAlone,    // a near block whose far partner never came (in time): gated against silence, degraded
    MicLeading,  // a near block from before the system audio began: gated against silence, not degraded
};

struct GateStep {
    GateStepKind kind;
    std::uint32_t near = 0;  // index into GatePass::blocks (Paired, MicAlone, MicLeading)
    std::uint32_t far = 0;   // index into GatePass::blocks (SystemOnly, Paired)
};

// What one pass took out of the queues, in order. Reused from pass to pass.
struct GatePass {
    GatePass();
    void clear();

    std::vector<AudioBlock> blocks;
    std::vector<GateStep> steps;
    std::vector<DegradedInterval> degraded;  // trims (near, then far), then near blocks without a partner
    bool restarted = false;                  // the queues started a new generation before this pass
};

inline constexpr std::uint64_t kGateWaitPasses = 30;
inline constexpr std::size_t kGateWaitBlocks = 30;

// What pairing remembers between passes.
struct PairingState {
    // Passes in which the oldest near block waited for its partner, since the last far push; and
    // the same for the oldest far block, since the last near push.
    std::uint64_t near_wait = 0;
    std::uint64_t far_wait = 0;
    // The oldest far position still queued when the near queue started: near blocks before it
    // began while the system audio had already gone on without them.
    std::optional<std::int64_t> near_leading_until;
    // Near blocks that went out alone, [start, end) in positions, oldest first: whether that was
    // a loss is known once the system audio of the same place comes (late) or never does.
    std::vector<std::pair<std::int64_t, std::int64_t>> unjudged;
    // Judged degraded between passes (a generation ended first): the next pass reports them.
    std::vector<DegradedInterval> judged;
};

// One pass over unlocked queues: trims both, then pairs blocks of the same position until one
// must wait for its partner. A block waits only while the other queue can still deliver its
// position, and at most 30 passes or until 30 blocks queue behind it; then it goes out alone.
// A near block that went out alone is degraded when the system audio of its place, arriving
// later, carries sound, or never arrives; not when it is silent (nothing played that could echo)
// or lies before the system audio began (a microphone that started first, an output whose
// loopback wakes up late).
void plan_gate_pass(BlockQueue& near, BlockQueue& far, PairingState& pairing, GatePass& pass);

class EchoQueues {
public:
    // Called by the capture threads with the generation of the stream the samples came from; the
    // lock is held only to place them. A newer generation realigns first; an older one's samples
    // (a thread still draining its old stream) are dropped.
    void push_near(std::int64_t position, std::span<const float> samples, std::uint32_t generation);
    void push_far(std::int64_t position, std::span<const float> samples, std::uint32_t generation);

    // A new generation: every queued block and pending sample is dropped and both queues start
    // again with their next pushes, on the same grid; the waits restart.
    void realign();

    // Shutdown: microphone blocks that went out alone and were never judged are degraded.
    void finish(std::vector<DegradedInterval>& degraded);

    // Replaces `pass` with this pass's blocks and steps (plan_gate_pass under the lock).
    void take_pass(GatePass& pass);

private:
    bool accept(std::uint32_t generation);  // lock held
    void realign_locked();

    std::mutex m_lock;
    BlockQueue m_near;
    BlockQueue m_far;
    PairingState m_pairing;
    std::uint32_t m_generation = 0;
    bool m_restarted = false;
};

}  // namespace quarn::audio
