/*
 * Resamples a stream by linear interpolation across calls. m_position is an input index counted
 * since creation, and m_consumed is how many input samples have arrived. Each block extends that
 * range, and the previous block's last sample stands just before it.
 */
#include "audio/resampler.h"

namespace quarn::audio {

LinearResampler::LinearResampler(std::uint32_t in_rate, std::uint32_t out_rate)
    : m_in_rate(in_rate), m_out_rate(out_rate) {}

void LinearResampler::process(std::span<const float> block, std::vector<float>& out) {
    out.clear();
    if (m_in_rate == m_out_rate) {
        out.assign(block.begin(), block.end());
        m_consumed += block.size();
        return;
    }
    if (m_in_rate == 0 || m_out_rate == 0) return;

    const double step = static_cast<double>(m_in_rate) / static_cast<double>(m_out_rate);
    const std::uint64_t end = m_consumed + block.size();
    const float before = m_has_last ? m_last : 0.0f;
    // The loop always stops with index at least m_consumed - 1, so the only earlier sample ever
    // needed is the previous block's last one.
    auto sample = [&](std::uint64_t index) { return index < m_consumed ? before : block[index - m_consumed]; };
    for (;;) {
        // The position is never negative, so truncation is floor (and much cheaper).
        const auto index = static_cast<std::uint64_t>(m_position);
        const double base = static_cast<double>(index);
        // Each output needs index + 1 to exist. Example: with step 3 (48 kHz to 16 kHz) and 10
        // samples from 0, outputs fall at 0, 3 and 6, and position 9 waits for the next block.
        if (index + 1 >= end) break;
        const float a = sample(index);
        const float b = sample(index + 1);
        out.push_back(a + (b - a) * static_cast<float>(m_position - base));
        m_position += step;
    }
    m_consumed = end;
    if (!block.empty()) {
        m_has_last = true;
        m_last = block.back();
    }
}

}  // namespace quarn::audio
