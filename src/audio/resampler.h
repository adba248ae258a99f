#pragma once
// Streaming linear-interpolation resampler. Its read position is never reset between blocks, so
// output samples fall on one continuous grid across packet boundaries.

#include <cstdint>
#include <span>
#include <vector>

namespace quarn::audio {

class LinearResampler {
public:
    LinearResampler(std::uint32_t in_rate, std::uint32_t out_rate);

    // Replaces `out` with the samples at the output rate that this block completes.
    // A rate of 0 gives no output (unless both are 0, which passes samples through).
    void process(std::span<const float> block, std::vector<float>& out);

    std::uint32_t in_rate() const { return m_in_rate; }
    std::uint32_t out_rate() const { return m_out_rate; }

private:
    bool m_has_last = false;
    float m_last = 0.0f;
    double m_position = 0.0;    // read position in input samples since creation
    std::uint64_t m_consumed = 0;  // input samples received since creation
    std::uint32_t m_in_rate;
    std::uint32_t m_out_rate;
};

}  // namespace quarn::audio
