#pragma once
// A position-ordered queue of 10 ms blocks at 48 kHz for the echo gate. Blocks lie on one grid of
// the recording's timeline, the multiples of 10 ms, so that the microphone's and the system
// audio's queues pair block for block whatever their streams' start offsets. Pushes are placed on
// that grid: overlaps are cut off, holes filled with zeros. Storage is a ring that only grows past
// its first size when the gate falls behind, so steady state allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio/signal_types.h"

namespace quarn::audio {

inline constexpr std::size_t kBlockSamples = 480;  // 10 ms at 48 kHz
inline constexpr std::size_t kMaxQueuedBlocks = 500;

struct AudioBlock {
    std::int64_t position = 0;  // timeline ms × 48
    std::array<float, kBlockSamples> samples{};
};

// The grid point (a multiple of 480) at or before `position`.
std::int64_t block_grid_floor(std::int64_t position);

// The milliseconds a block covers: max(position, 0) × 1000 / 48,000 up to the same of its end.
DegradedInterval block_interval(std::int64_t position);

class BlockQueue {
public:
    BlockQueue();

    // Places samples that start at `position`. The first push starts the queue at the grid
    // point at or before it, with zeros up to its first sample. Later, a push within 2 ms of
    // where the queued audio ends continues it as is (that much is the rounding of packet times
    // to whole milliseconds); beyond that, samples the queue already covers are dropped and a
    // hole is filled with zeros.
    void push(std::int64_t position, std::span<const float> samples);

    // Drops the oldest blocks beyond 500, appending each one's interval (blocks that pushes
    // already had to drop come first, as one interval).
    void trim(std::vector<DegradedInterval>& degraded);

    // Drops every block and pending sample; the next push starts the queue again.
    void restart();

    bool empty() const { return m_count == 0; }
    std::size_t size() const { return m_count; }
    const AudioBlock& front() const { return m_ring[m_head]; }
    void pop_front();

    bool started() const { return m_started; }
    // Where the queue's audio began: the grid point of its first push since it (re)started.
    std::int64_t origin() const { return m_origin; }
    std::int64_t next_position() const { return m_next_position; }
    std::size_t pending() const { return m_pending_len; }

private:
    void append(std::span<const float> samples);
    void append_zeros(std::int64_t count);
    void form_block();

    std::vector<AudioBlock> m_ring;
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::array<float, kBlockSamples> m_pending{};
    std::size_t m_pending_len = 0;
    std::int64_t m_next_position = 0;
    std::int64_t m_origin = 0;
    bool m_started = false;
    std::optional<DegradedInterval> m_overflow;  // blocks dropped by pushes, reported by the next trim
};

}  // namespace quarn::audio
