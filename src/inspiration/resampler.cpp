#include "inspiration/resampler.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarn::inspiration {
namespace {

constexpr double kZeroCrossings = 16;   // each side of the kernel
constexpr double kCutoff = 0.92;        // of the lower Nyquist frequency
constexpr int kTablePerUnit = 64;       // table points per input sample

double sinc(double x) { return x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

}  // namespace

Resampler16k::Resampler16k(std::uint32_t input_rate) {
    m_pass = input_rate == 16000 || input_rate == 0;
    m_rate = input_rate;
    m_step = input_rate == 0 ? 1.0 : double(input_rate) / 16000.0;
    // Cut-off in cycles per input sample: below the lower of both Nyquist frequencies.
    const double fc = 0.5 * std::min(1.0, 1.0 / m_step) * kCutoff;
    m_half = kZeroCrossings / (2 * fc);
    m_scale = kTablePerUnit;
    const std::size_t points = std::size_t(std::ceil(m_half * m_scale)) + 2;
    m_table.resize(points);
    for (std::size_t i = 0; i < points; ++i) {
        const double t = double(i) / m_scale;
        const double w = t >= m_half ? 0.0 : 0.42 + 0.5 * std::cos(std::numbers::pi * t / m_half) +
                                                   0.08 * std::cos(2 * std::numbers::pi * t / m_half);
        m_table[i] = float(2 * fc * sinc(2 * fc * t) * w);
    }
    // Silence before the first value, so the first outputs have their left half of the kernel.
    m_history.assign(std::size_t(std::ceil(m_half)), 0.0f);
    m_origin = -std::ceil(m_half);
}

float Resampler16k::interpolate(double at) const {
    const double first = std::ceil(at - m_half), last = std::floor(at + m_half);
    double sum = 0, weights = 0;
    for (double k = first; k <= last; ++k) {
        const double pos = std::abs(at - k) * m_scale;
        const std::size_t i = std::size_t(pos);
        if (i + 1 >= m_table.size()) continue;
        const double frac = pos - double(i);
        const double w = m_table[i] + (m_table[i + 1] - m_table[i]) * frac;
        const std::size_t index = std::size_t(k - m_origin);
        sum += w * (index < m_history.size() ? m_history[index] : 0.0f);
        weights += w;
    }
    return weights == 0 ? 0.0f : float(sum / weights);
}

// Every output value whose kernel ends before `end` (an input index).
void Resampler16k::run(std::vector<float>& out, double end) {
    while (position() + m_half < end) {
        out.push_back(interpolate(position()));
        ++m_outputs;
    }
    // Input before the next output's kernel is no longer needed.
    const double keep_from = std::floor(position() - m_half) - 1;
    if (keep_from > m_origin) {
        const std::size_t drop = std::min(m_history.size(), std::size_t(keep_from - m_origin));
        m_history.erase(m_history.begin(), m_history.begin() + std::ptrdiff_t(drop));
        m_origin += double(drop);
    }
}

std::vector<float> Resampler16k::process(std::span<const float> input) {
    if (m_pass) return {input.begin(), input.end()};
    m_history.insert(m_history.end(), input.begin(), input.end());
    m_inputs += input.size();
    std::vector<float> out;
    out.reserve(std::size_t(double(input.size()) / m_step) + 2);
    run(out, m_origin + double(m_history.size()));
    return out;
}

std::vector<float> Resampler16k::finish() {
    if (m_pass) return {};
    std::vector<float> out;
    // Outputs up to the end of the input, each with silence after it.
    const double total = double(m_inputs);
    while (position() < total) {
        out.push_back(interpolate(position()));
        ++m_outputs;
    }
    return out;
}

}  // namespace quarn::inspiration
