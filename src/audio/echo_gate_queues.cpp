#include "audio/echo_gate_queues.h"

#include <algorithm>

namespace quarn::audio {

namespace {

std::uint32_t take_front(BlockQueue& queue, GatePass& pass) {
    pass.blocks.push_back(queue.front());
    queue.pop_front();
    return static_cast<std::uint32_t>(pass.blocks.size() - 1);
}

}  // namespace

GatePass::GatePass() {
    // Two full queues' worth, so a pass never grows these.
    blocks.reserve(2 * kMaxQueuedBlocks);
    steps.reserve(2 * kMaxQueuedBlocks);
    degraded.reserve(2 * kMaxQueuedBlocks + 2);
}

void GatePass::clear() {
    blocks.clear();
    steps.clear();
    degraded.clear();
}

void plan_gate_pass(BlockQueue& near, BlockQueue& far, std::uint64_t& wait_counter, GatePass& pass) {
    pass.clear();
    near.trim(pass.degraded);
    far.trim(pass.degraded);
    for (;;) {
        if (near.empty() && far.empty()) return;
        if (!far.empty() && (near.empty() || far.front().position < near.front().position)) {
            pass.steps.push_back({GateStepKind::SystemOnly, 0, take_front(far, pass)});
            continue;
        }
        if (!far.empty() && far.front().position == near.front().position) {
            const std::uint32_t n = take_front(near, pass);
            pass.steps.push_back({GateStepKind::Paired, n, take_front(far, pass)});
            continue;
        }
        ++wait_counter;
        if (wait_counter < kGateWaitPasses && near.size() < kGateWaitBlocks) return;
        pass.degraded.push_back(block_interval(near.front().position));
        pass.steps.push_back({GateStepKind::MicAlone, take_front(near, pass), 0});
    }
}

void EchoQueues::push_near(std::int64_t position, std::span<const float> samples) {
    std::lock_guard lock(m_lock);
    m_near.push(position, samples);
}

void EchoQueues::push_far(std::int64_t position, std::span<const float> samples) {
    std::lock_guard lock(m_lock);
    m_far.push(position, samples);
    m_wait_counter = 0;
}

void EchoQueues::realign() {
    std::lock_guard lock(m_lock);
    const std::int64_t next = std::max(m_near.next_position(), m_far.next_position());
    m_near.realign(next);
    m_far.realign(next);
    m_wait_counter = 0;
}

void EchoQueues::take_pass(GatePass& pass) {
    std::lock_guard lock(m_lock);
    plan_gate_pass(m_near, m_far, m_wait_counter, pass);
}

}  // namespace quarn::audio
