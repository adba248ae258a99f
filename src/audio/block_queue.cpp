/*
 * Cuts pushed sample runs into fixed 480-sample blocks at grid positions and keeps them in a ring
 * that can grow. push aligns each run to where the queued audio ends. append and append_zeros then
 * fill m_pending, and form_block turns each full pending buffer into the next block at
 * m_next_position. A consumer reads with front and pop_front, and calls trim to bound the queue
 * and collect the intervals that were dropped.
 */
#include "audio/block_queue.h"

#include <algorithm>
#include <utility>

namespace quarn::audio {

namespace {

// Differences smaller than this, in either direction, count as packet-time rounding, and the push
// continues the queued audio unchanged.
constexpr std::int64_t kContinuityTolerance = 2 * 48;  // 2 ms of samples
constexpr std::size_t kInitialRing = 512;
// Beyond this many blocks a push drops the oldest itself, as the next trim would, so a long
// hole in a device clock cannot grow the queue without bound.
constexpr std::size_t kHardLimit = 4 * kMaxQueuedBlocks;

}  // namespace

// Negative positions clamp to 0 ms, so a block at -480 reports the empty interval 0 to 0.
DegradedInterval block_interval(std::int64_t position) {
    const auto ms = [](std::int64_t at) { return static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)) * 1000 / kTimelineRate; };
    return {ms(position), ms(position + static_cast<std::int64_t>(kBlockSamples))};
}

std::int64_t block_grid_floor(std::int64_t position) {
    constexpr auto block = static_cast<std::int64_t>(kBlockSamples);
    // C++ % keeps the sign of position, so a negative remainder is moved up by one block: -100
    // gives rest -100, then 380, and floor -480; 1000 gives rest 40 and floor 960.
    const std::int64_t rest = position % block;
    return position - (rest < 0 ? rest + block : rest);
}

BlockQueue::BlockQueue() : m_ring(kInitialRing) {}

void BlockQueue::push(std::int64_t position, std::span<const float> samples) {
    if (!m_started) {
        m_started = true;
        m_origin = m_next_position = block_grid_floor(position);
        append_zeros(position - m_origin);
    } else {
        // Measured from the end of the pending samples: comparing with the grid position alone
        // would insert silence before every packet that does not fill whole blocks.
        const std::int64_t delta = position - (m_next_position + static_cast<std::int64_t>(m_pending_len));
        // An overlap of at least 2 ms: the first -delta samples repeat audio already queued and
        // are cut, and a push lying wholly inside the overlap adds nothing.
        if (delta <= -kContinuityTolerance) {
            const auto covered = static_cast<std::size_t>(-delta);
            if (covered >= samples.size()) return;
            samples = samples.subspan(covered);
        } else if (delta >= kContinuityTolerance) {
            append_zeros(delta);
        }
    }
    append(samples);
}

void BlockQueue::append(std::span<const float> samples) {
    while (!samples.empty()) {
        const std::size_t take = std::min(samples.size(), kBlockSamples - m_pending_len);
        std::copy_n(samples.begin(), take, m_pending.begin() + static_cast<std::ptrdiff_t>(m_pending_len));
        m_pending_len += take;
        samples = samples.subspan(take);
        if (m_pending_len == kBlockSamples) form_block();
    }
}

void BlockQueue::append_zeros(std::int64_t count) {
    while (count > 0) {
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(count), kBlockSamples - m_pending_len);
        std::fill_n(m_pending.begin() + static_cast<std::ptrdiff_t>(m_pending_len), take, 0.0f);
        m_pending_len += take;
        count -= static_cast<std::int64_t>(take);
        if (m_pending_len == kBlockSamples) form_block();
    }
}

void BlockQueue::form_block() {
    // The ring doubles at 512 and at 1024 blocks, but the count stops at this limit (2000), so it
    // never needs more than 2048 entries; consecutive drops extend one overflow interval.
    if (m_count == kHardLimit) {
        const DegradedInterval dropped = block_interval(front().position);
        if (m_overflow) m_overflow->end_ms = dropped.end_ms;
        else m_overflow = dropped;
        pop_front();
    }
    if (m_count == m_ring.size()) {
        // The gate fell behind: unroll the ring into a larger one.
        std::vector<AudioBlock> larger(m_ring.size() * 2);
        for (std::size_t i = 0; i < m_count; ++i) larger[i] = m_ring[(m_head + i) % m_ring.size()];
        m_ring = std::move(larger);
        m_head = 0;
    }
    AudioBlock& block = m_ring[(m_head + m_count) % m_ring.size()];
    block.position = m_next_position;
    block.samples = m_pending;
    ++m_count;
    m_next_position += static_cast<std::int64_t>(kBlockSamples);
    m_pending_len = 0;
}

void BlockQueue::pop_front() {
    m_head = (m_head + 1) % m_ring.size();
    --m_count;
}

void BlockQueue::trim(std::vector<DegradedInterval>& degraded) {
    if (m_overflow) degraded.push_back(*std::exchange(m_overflow, std::nullopt));
    while (m_count > kMaxQueuedBlocks) {
        degraded.push_back(block_interval(front().position));
        pop_front();
    }
}

void BlockQueue::restart() {
    m_head = 0;
    m_count = 0;
    m_pending_len = 0;
    m_started = false;
    m_overflow.reset();
}

}  // namespace quarn::audio
