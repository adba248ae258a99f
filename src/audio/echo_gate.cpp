/*
 * Silences the microphone (near) side when it carries only an echo of the played (far) audio. Both
 * sides are block-averaged by config.decimation into ring histories. After each window of new near
 * values, the newest windows are compared by RMS level and by lagged correlation. Two echo
 * verdicts in a row close the gate, zeroing near blocks until a verdict finds no echo; reset
 * empties both histories and opens the gate.
 */
#include "audio/echo_gate.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/thread.h"

namespace quarn::audio {

namespace {

constexpr double kVarianceFloor = 1e-12;

double rms(std::span<const float> values) {
    double sum = 0.0;
    for (float v : values) sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(values.size()));
}

// Products and sums in double, four lanes at a time through the compiler's vector types, so it
// runs on any x86-64 or ARM without special flags.
double dot(const float* x, const float* y, std::size_t n) {
    // Eight floats per step go over two four-double accumulators, loaded by memcpy with no
    // alignment needs; the last n % 8 products are summed one by one (n = 21: two steps, five
    // singles).
    typedef float Floats __attribute__((vector_size(16)));
    typedef double Doubles __attribute__((vector_size(32)));
    Doubles even = {0, 0, 0, 0}, odd = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        Floats x0, x1, y0, y1;
        std::memcpy(&x0, x + i, sizeof x0);
        std::memcpy(&x1, x + i + 4, sizeof x1);
        std::memcpy(&y0, y + i, sizeof y0);
        std::memcpy(&y1, y + i + 4, sizeof y1);
        even += __builtin_convertvector(x0, Doubles) * __builtin_convertvector(y0, Doubles);
        odd += __builtin_convertvector(x1, Doubles) * __builtin_convertvector(y1, Doubles);
    }
    const Doubles lanes = even + odd;
    double sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; i < n; ++i) sum += static_cast<double>(x[i]) * y[i];
    return sum;
}

}  // namespace

DecimatedHistory::DecimatedHistory(std::size_t capacity) : m_values(capacity) {}

void DecimatedHistory::append(std::span<const float> values) {
    const std::size_t capacity = m_values.size();
    if (capacity == 0) return;
    if (values.size() > capacity) values = values.last(capacity);
    m_size = std::min(capacity, m_size + values.size());
    // Copies in at most two pieces around the wrap: capacity 10, next 8 and 5 values write 2 at
    // 8–9 and 3 at 0–2, leaving next at 3.
    while (!values.empty()) {
        const std::size_t take = std::min(values.size(), capacity - m_next);
        std::copy_n(values.begin(), take, m_values.begin() + static_cast<std::ptrdiff_t>(m_next));
        m_next = (m_next + take) % capacity;
        values = values.subspan(take);
    }
}

void DecimatedHistory::copy_newest(std::size_t count, std::span<float> out) const {
    const std::size_t capacity = m_values.size();
    // analyse calls this only once size ≥ window. Example: next 3, capacity 10, count 5 reads 8–9,
    // then 0–2.
    const std::size_t from = (m_next + capacity - count) % capacity;
    const std::size_t first = std::min(count, capacity - from);
    std::copy_n(m_values.begin() + static_cast<std::ptrdiff_t>(from), first, out.begin());
    std::copy_n(m_values.begin(), count - first, out.begin() + static_cast<std::ptrdiff_t>(first));
}

EchoGate::EchoGate(EchoGateConfig config)
    : m_config(config),
      m_near_history(config.capacity),
      m_far_history(config.capacity),
      m_near_window(config.window),
      m_far_window(config.window),
      m_near_prefix(config.window + 1),
      m_near_prefix_sq(config.window + 1) {
    if (m_config.decimation == 0) core::panic("chunk size must be non-zero");
    m_decimated.reserve(4096);
}

void EchoGate::decimate(std::span<const float> samples, std::size_t chunk, std::vector<float>& out) {
    if (chunk == 0) core::panic("chunk size must be non-zero");
    out.clear();
    // Trailing samples that fill no whole chunk are dropped and not carried to the next call: 100
    // samples in chunks of 3 give 33 values.
    for (std::size_t i = 0; i + chunk <= samples.size(); i += chunk) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < chunk; ++k) sum += samples[i + k];
        out.push_back(sum / static_cast<float>(chunk));
    }
}

void EchoGate::push_far(std::span<const float> samples) {
    decimate(samples, m_config.decimation, m_decimated);
    m_far_history.append(m_decimated);
}

void EchoGate::process_near(std::span<float> samples) {
    decimate(samples, m_config.decimation, m_decimated);
    m_near_history.append(m_decimated);
    m_since_analysis += m_decimated.size();

    if (m_since_analysis >= m_config.window) {
        // The count restarts even when a history is still short of a window, so analysis waits for
        // another full window.
        m_since_analysis = 0;
        if (m_near_history.size() >= m_config.window && m_far_history.size() >= m_config.window) {
            if (analyse()) {
                ++m_echo_count;
                // One echo verdict alone leaves the gate as it was; the second in a row closes it,
                // and any non-echo verdict opens it.
                if (m_echo_count >= 2) m_gate_closed = true;
            } else {
                m_echo_count = 0;
                m_gate_closed = false;
            }
        }
    }
    if (m_gate_closed) std::fill(samples.begin(), samples.end(), 0.0f);
}

void EchoGate::reset() {
    m_near_history.clear();
    m_far_history.clear();
    m_since_analysis = 0;
    m_echo_count = 0;
    m_gate_closed = false;
}

bool EchoGate::analyse() {
    m_near_history.copy_newest(m_config.window, m_near_window);
    m_far_history.copy_newest(m_config.window, m_far_window);
    const double far_rms = rms(m_far_window);
    const double near_rms = rms(m_near_window);
    // Order matters: quiet far audio rules out echo, a near level above talk_ratio times the far
    // level is speech, and a silent near side under playing audio is echo before any correlation
    // is computed.
    if (far_rms <= m_config.silence_rms) return false;  // nothing is playing
    const double ratio = near_rms / far_rms;
    if (ratio > m_config.talk_ratio) return false;  // more than an echo could carry
    if (near_rms < m_config.silence_rms) return true;  // silent microphone while audio plays
    return best_correlation() >= m_config.corr_threshold && ratio < m_config.echo_ratio;
}

// The largest Pearson correlation between the far values and the near values delayed by
// 0, lag_step, … max_lag; the sums of one side are shared by all delays.
double EchoGate::best_correlation() const {
    const std::size_t window = m_config.window;
    if (window <= m_config.max_lag) return 0.0;
    // Only the first n far values are used, and each delay shifts the near slice: window 100,
    // max_lag 20 and step 5 give n = 80 and delays 0, 5, 10, 15, 20.
    const std::size_t n = window - m_config.max_lag;
    const double count = static_cast<double>(n);
    const float* near = m_near_window.data();
    const float* far = m_far_window.data();

    double sum_y = 0.0, sum_yy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sum_y += far[i];
        sum_yy += static_cast<double>(far[i]) * far[i];
    }
    const double syy = sum_yy - sum_y * sum_y / count;

    // Prefix sums give each delayed near slice's sums in two lookups; d + n ≤ window keeps indices
    // inside the window + 1 entries.
    m_near_prefix[0] = m_near_prefix_sq[0] = 0.0;
    for (std::size_t i = 0; i < window; ++i) {
        m_near_prefix[i + 1] = m_near_prefix[i] + near[i];
        m_near_prefix_sq[i + 1] = m_near_prefix_sq[i] + static_cast<double>(near[i]) * near[i];
    }

    double best = 0.0;
    const std::size_t step = std::max<std::size_t>(m_config.lag_step, 1);
    for (std::size_t d = 0; d <= m_config.max_lag; d += step) {
        const double sum_x = m_near_prefix[d + n] - m_near_prefix[d];
        const double sxx = m_near_prefix_sq[d + n] - m_near_prefix_sq[d] - sum_x * sum_x / count;
        const double sxy = dot(near + d, far, n) - sum_x * sum_y / count;
        // Delays where either side is flat are skipped, and best starts at 0, so negative or no
        // correlation returns 0.
        if (sxx > kVarianceFloor && syy > kVarianceFloor) best = std::max(best, sxy / (std::sqrt(sxx) * std::sqrt(syy)));
    }
    return best;
}

}  // namespace quarn::audio
