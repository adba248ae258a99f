#pragma once
// Mono audio at any rate to 16 kHz, block by block: a windowed-sinc low-pass interpolator whose
// history and phase carry from one block to the next, so block edges leave no trace and
// frequencies above 8 kHz do not fold back.

#include <cstdint>
#include <span>
#include <vector>

namespace quarn::inspiration {

class Resampler16k {
public:
    explicit Resampler16k(std::uint32_t input_rate);
    // The 16 kHz values that the input so far determines.
    std::vector<float> process(std::span<const float> input);
    // The rest after the last input (its filter tail), as if silence followed.
    std::vector<float> finish();

private:
    void run(std::vector<float>& out, double end);
    float interpolate(double at) const;

    double position() const { return double(m_outputs * m_rate) / 16000.0; }

    std::uint64_t m_rate;
    double m_step;       // input samples per output sample
    double m_half;       // half-width of the kernel, in input samples
    double m_scale;      // table points per input sample
    std::vector<float> m_table;
    std::vector<float> m_history;  // input from m_origin on
    double m_origin = 0;           // input index of m_history[0], counting the leading silence
    std::uint64_t m_outputs = 0;   // output values made; the next lies at position()
    std::uint64_t m_inputs = 0;    // input values received
    bool m_pass = false;
};

}  // namespace quarn::inspiration
