/*
 * Pairs microphone (near) and system (far) blocks of the same position into a reusable GatePass,
 * or sends one out alone once waiting ends. Capture threads push under m_lock, and a newer
 * generation realigns both queues first; take_pass plans each pass under the same lock. A near
 * block sent alone stays in PairingState::unjudged until one of these happens: a far block of its
 * place leaves, the far queue moves past it, the span outgrows kUnjudgedLimit, a generation ends,
 * or finish runs. Only then is it reported degraded or let go.
 */
#include "audio/echo_gate_queues.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/echo_gate.h"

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
    restarted = false;
}

namespace {

// Whether the queue may still form a block at `position`: it has not started, or has not got that far.
bool can_still_deliver(const BlockQueue& queue, std::int64_t position) {
    // Example: a started queue whose next block begins at 960 can still deliver 960 or 1440, but
    // not 480. An unstarted queue can deliver any position.
    return !queue.started() || queue.next_position() <= position;
}

using Unjudged = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Past this much unjudged microphone audio, the system audio of its place is not coming.
constexpr std::int64_t kUnjudgedLimit = 10 * static_cast<std::int64_t>(kTimelineRate);
constexpr double kSilentRms = EchoGateConfig{}.silence_rms;

void note_alone(Unjudged& unjudged, std::int64_t position) {
    // Adjoining or overlapping blocks extend the newest interval: [0,480) followed by a block at
    // 480 gives [0,960), while a block at 1440 would open a new interval.
    const std::int64_t end = position + static_cast<std::int64_t>(kBlockSamples);
    if (!unjudged.empty() && unjudged.back().second >= position)
        unjudged.back().second = std::max(unjudged.back().second, end);
    else
        unjudged.emplace_back(position, end);
}

void report(std::vector<DegradedInterval>& degraded, std::int64_t start, std::int64_t end) {
    // Empty or inverted ranges are dropped. The end is taken from the last block, which starts 480
    // before `end`.
    if (end > start) degraded.push_back({block_interval(start).start_ms, block_interval(end - 480).end_ms});
}

// Everything unjudged before `position`: before `origin` the system audio had not begun (no loss);
// from there on its blocks never came (a loss).
void settle_before(Unjudged& unjudged, std::int64_t position, std::int64_t origin, std::vector<DegradedInterval>& degraded) {
    // Example: with unjudged [0,2400), origin 960 and position 1920, [960,1920) is reported, the
    // part before 960 is dropped by report, and [1920,2400) stays unjudged.
    while (!unjudged.empty() && unjudged.front().first < position) {
        auto& [start, end] = unjudged.front();
        const std::int64_t until = std::min(end, position);
        report(degraded, std::max(start, origin), until);
        start = until;
        if (start >= end) unjudged.erase(unjudged.begin());
    }
}

bool silent(const AudioBlock& block) {
    double sum = 0;
    for (float sample : block.samples) sum += static_cast<double>(sample) * sample;
    return std::sqrt(sum / static_cast<double>(kBlockSamples)) <= kSilentRms;
}

// A far block leaves: a near block of its place that went out alone is judged by it.
void judge(Unjudged& unjudged, const AudioBlock& far, std::int64_t origin, std::vector<DegradedInterval>& degraded) {
    settle_before(unjudged, far.position, origin, degraded);
    // Only an interval starting exactly at this far block holds its near partner. That block is a
    // loss only if the far block carries sound, and either way the interval gives up one block.
    if (unjudged.empty() || unjudged.front().first != far.position) return;
    if (!silent(far)) report(degraded, far.position, far.position + static_cast<std::int64_t>(kBlockSamples));
    unjudged.front().first += static_cast<std::int64_t>(kBlockSamples);
    if (unjudged.front().first >= unjudged.front().second) unjudged.erase(unjudged.begin());
}

void give_up(Unjudged& unjudged, std::vector<DegradedInterval>& degraded) {
    for (const auto& [start, end] : unjudged) report(degraded, start, end);
    unjudged.clear();
}

}  // namespace

void plan_gate_pass(BlockQueue& near, BlockQueue& far, PairingState& pairing, GatePass& pass) {
    pass.clear();
    near.trim(pass.degraded);
    far.trim(pass.degraded);
    pass.degraded.insert(pass.degraded.end(), pairing.judged.begin(), pairing.judged.end());
    pairing.judged.clear();
    // Far positions before its oldest queued or next block will not come, so unjudged near audio
    // before them is settled here.
    if (far.started())
        settle_before(pairing.unjudged, far.empty() ? far.next_position() : far.front().position, far.origin(),
                      pass.degraded);
    for (;;) {
        if (near.empty() && far.empty()) return;
        if (!near.empty() && !far.empty() && near.front().position == far.front().position) {
            // Taken in its own statement so the near block enters pass.blocks before the far one,
            // since the evaluation order of call arguments is unspecified.
            const std::uint32_t n = take_front(near, pass);
            pass.steps.push_back({GateStepKind::Paired, n, take_front(far, pass)});
            continue;
        }
        // The wait counter rises only when the earlier conditions hold, and only a near push
        // clears it. The block leaves on the pass that brings the counter to kGateWaitPasses, or
        // once kGateWaitBlocks far blocks queue.
        if (!far.empty() && (near.empty() || far.front().position < near.front().position)) {
            // A system block waits for its microphone block only while the microphone runs.
            if (near.started() && can_still_deliver(near, far.front().position) &&
                ++pairing.far_wait < kGateWaitPasses && far.size() < kGateWaitBlocks)
                return;
            judge(pairing.unjudged, far.front(), far.origin(), pass.degraded);
            pass.steps.push_back({GateStepKind::SystemOnly, 0, take_front(far, pass)});
            continue;
        }
        const std::int64_t position = near.front().position;
        // Near audio before the system origin, or before the far position held when the near queue
        // started, has no system audio to miss. It goes out unjudged and without waiting.
        const bool before_system = (far.started() && position < far.origin()) ||
                                   (pairing.near_leading_until && position < *pairing.near_leading_until);
        if (before_system) {
            pass.steps.push_back({GateStepKind::MicLeading, take_front(near, pass), 0});
            continue;
        }
        // An unstarted far queue counts as able to deliver, so the microphone also waits for
        // system audio that has not begun yet.
        if (can_still_deliver(far, position) && ++pairing.near_wait < kGateWaitPasses && near.size() < kGateWaitBlocks)
            return;
        if (can_still_deliver(far, position)) {
            // The far block may still come late, so judgement waits. Once the unjudged audio, gaps
            // included, spans more than kUnjudgedLimit (ten seconds of positions), all of it is
            // reported.
            note_alone(pairing.unjudged, position);
            if (pairing.unjudged.back().second - pairing.unjudged.front().first > kUnjudgedLimit)
                give_up(pairing.unjudged, pass.degraded);
        } else {
            report(pass.degraded, position, position + static_cast<std::int64_t>(kBlockSamples));  // its partner went
        }
        pass.steps.push_back({GateStepKind::MicAlone, take_front(near, pass), 0});
    }
}

bool EchoQueues::accept(std::uint32_t generation) {
    if (generation == m_generation) return true;
    // Generations count up and wrap: a later one is less than half the range ahead.
    if (static_cast<std::int32_t>(generation - m_generation) < 0) return false;
    m_generation = generation;
    realign_locked();
    return true;
}

void EchoQueues::push_near(std::int64_t position, std::span<const float> samples, std::uint32_t generation) {
    std::lock_guard lock(m_lock);
    if (!accept(generation)) return;
    // Only the first near push of a generation, while far already runs, sets this boundary;
    // earlier near positions become MicLeading.
    if (!m_near.started() && m_far.started())
        m_pairing.near_leading_until = m_far.empty() ? m_far.next_position() : m_far.front().position;
    m_near.push(position, samples);
    m_pairing.far_wait = 0;
}

void EchoQueues::push_far(std::int64_t position, std::span<const float> samples, std::uint32_t generation) {
    std::lock_guard lock(m_lock);
    if (!accept(generation)) return;
    m_far.push(position, samples);
    m_pairing.near_wait = 0;
}

void EchoQueues::realign() {
    std::lock_guard lock(m_lock);
    realign_locked();
}

void EchoQueues::realign_locked() {
    m_near.restart();
    m_far.restart();
    // The system audio of what went out alone in the ended generation never came.
    std::vector<DegradedInterval> judged = std::move(m_pairing.judged);
    give_up(m_pairing.unjudged, judged);
    // Resetting the pairing would drop the judged intervals, so they are kept, together with
    // everything still unjudged, for the next pass to report.
    m_pairing = {};
    m_pairing.judged = std::move(judged);
    m_restarted = true;
}

void EchoQueues::finish(std::vector<DegradedInterval>& degraded) {
    std::lock_guard lock(m_lock);
    degraded.insert(degraded.end(), m_pairing.judged.begin(), m_pairing.judged.end());
    m_pairing.judged.clear();
    give_up(m_pairing.unjudged, degraded);
}

void EchoQueues::take_pass(GatePass& pass) {
    std::lock_guard lock(m_lock);
    plan_gate_pass(m_near, m_far, m_pairing, pass);
    pass.restarted = std::exchange(m_restarted, false);
}

}  // namespace quarn::audio
