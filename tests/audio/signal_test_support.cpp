/*
 * Records everything the signal path hands to a sink and builds test signals. CollectingSink
 * copies each callback's data into its public vectors, so tests inspect them after the run. Only
 * gap and frame calls are logged in `order`, so a test can check how those two interleave but not
 * where raw, level or echo_block calls fell. The free functions make repeatable noise and sines,
 * and decode raw little-endian 16-bit files.
 */
#include "signal_test_support.h"

#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>

namespace quarn::audio::signal_test {

void CollectingSink::gap(const SignalGap& gap) {
    gaps.push_back(gap);
    order.push_back("gap");
}

void CollectingSink::frame(const PcmFrame& frame) {
    frames.push_back(frame);
    order.push_back("frame");
}

void CollectingSink::raw(std::uint64_t start_ms, std::span<const std::int16_t> interleaved) {
    // The span only views the caller's buffer, so its values are copied into a vector that the
    // sink owns.
    raws.push_back({start_ms, {interleaved.begin(), interleaved.end()}});
}

void CollectingSink::level(float peak) { levels.push_back(peak); }

void CollectingSink::echo_block(std::int64_t position, std::span<const float> mono_48k) {
    echo_blocks.emplace_back(position, std::vector<float>(mono_48k.begin(), mono_48k.end()));
}

std::vector<std::int16_t> CollectingSink::raw_samples() const {
    std::vector<std::int16_t> all;
    for (const auto& append : raws) all.insert(all.end(), append.samples.begin(), append.samples.end());
    return all;
}

std::vector<std::int16_t> CollectingSink::frame_samples() const {
    std::vector<std::int16_t> all;
    for (const auto& frame : frames) {
        const auto samples = audio::frame_samples(frame);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

std::vector<float> noise(std::size_t count, float amplitude, std::uint32_t seed) {
    // A fixed seed makes mt19937 produce the same sequence on every run. The uniform
    // distribution's exact mapping can still differ between standard library implementations.
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> pick(-amplitude, amplitude);
    std::vector<float> out(count);
    for (auto& v : out) v = pick(engine);
    return out;
}

std::vector<float> sine(std::size_t frames, double rate, double frequency, float amplitude, double phase) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate + phase));
    return out;
}

std::vector<std::int16_t> read_s16_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Reads every byte of the file. A file that cannot be opened yields no bytes and so an empty
    // result.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Halving the byte count drops an odd trailing byte.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    return samples;
}

}  // namespace quarn::audio::signal_test
