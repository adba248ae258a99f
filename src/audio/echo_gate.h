#pragma once
// The echo decision: mutes whole microphone blocks while the recent microphone signal looks like
// a delayed, quieter copy of the system audio. It subtracts nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quarn::audio {

struct EchoGateConfig {
    std::size_t capacity = 8000;  // values kept per history (500 ms at the decimated rate)
    std::size_t window = 4000;    // values per analysis, and values between analyses (250 ms)
    std::size_t max_lag = 480;    // largest delay of the microphone that is tried (30 ms)
    std::size_t lag_step = 4;     // 0.25 ms
    double corr_threshold = 0.65;
    double echo_ratio = 0.5;   // mic/system level ratio below which a correlated signal is echo
    double talk_ratio = 0.8;   // ratio above which the microphone counts as someone talking
    double silence_rms = 0.004;
    std::size_t decimation = 3;  // 48 kHz samples averaged into one analysis value
};

// A history of the newest `capacity` decimated values.
class DecimatedHistory {
public:
    explicit DecimatedHistory(std::size_t capacity);
    void append(std::span<const float> values);
    void clear() { m_size = 0; }
    std::size_t size() const { return m_size; }
    // Copies the newest `count` values, oldest first (count ≤ size).
    void copy_newest(std::size_t count, std::span<float> out) const;

private:
    std::vector<float> m_values;
    std::size_t m_next = 0;  // where the next value goes
    std::size_t m_size = 0;
};

class EchoGate {
public:
    explicit EchoGate(EchoGateConfig config = {});

    // Means of consecutive runs of `chunk` samples; a shorter last run is left out.
    // A chunk of 0 is a programming error and panics ("chunk size must be non-zero").
    static void decimate(std::span<const float> samples, std::size_t chunk, std::vector<float>& out);

    void push_far(std::span<const float> samples);
    // Appends, analyses when due, and zeroes the samples while the gate is closed.
    void process_near(std::span<float> samples);

    // A new stream generation: histories emptied, gate open.
    void reset();

    bool gate_closed() const { return m_gate_closed; }
    std::uint32_t echo_count() const { return m_echo_count; }

private:
    bool analyse();
    double best_correlation() const;

    EchoGateConfig m_config;
    DecimatedHistory m_near_history;
    DecimatedHistory m_far_history;
    std::uint64_t m_since_analysis = 0;
    std::uint32_t m_echo_count = 0;
    bool m_gate_closed = false;

    std::vector<float> m_decimated;
    std::vector<float> m_near_window;
    std::vector<float> m_far_window;
    mutable std::vector<double> m_near_prefix;
    mutable std::vector<double> m_near_prefix_sq;
};

}  // namespace quarn::audio
