#pragma once
// Helpers of the signal-path tests: sinks that keep what they receive, signal makers and a
// temporary folder for the real audio tools' files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/signal_source_path.h"
#include "support/temp_dir.h"

namespace quarn::audio::signal_test {

struct RawAppend {
    std::uint64_t start_ms;
    std::vector<std::int16_t> samples;
};

// Keeps everything; `order` notes "gap" and "frame" in the order they arrived.
class CollectingSink : public SourceSink {
public:
    void gap(const SignalGap& gap) override;
    void frame(const PcmFrame& frame) override;
    void raw(std::uint64_t start_ms, std::span<const std::int16_t> interleaved) override;
    void level(float peak) override;
    void echo_block(std::int64_t position, std::span<const float> mono_48k) override;

    std::vector<SignalGap> gaps;
    std::vector<PcmFrame> frames;
    std::vector<RawAppend> raws;
    std::vector<float> levels;
    std::vector<std::pair<std::int64_t, std::vector<float>>> echo_blocks;
    std::vector<std::string> order;

    std::vector<std::int16_t> raw_samples() const;    // every raw append, back to back
    std::vector<std::int16_t> frame_samples() const;  // every frame's samples, back to back
};

// Deterministic uniform noise in [-amplitude, amplitude].
std::vector<float> noise(std::size_t count, float amplitude, std::uint32_t seed);
// A mono sine at `rate` Hz.
std::vector<float> sine(std::size_t frames, double rate, double frequency, float amplitude, double phase = 0.0);

using quarn::testing::TempDir;

std::vector<std::int16_t> read_s16_file(const std::filesystem::path& file);

}  // namespace quarn::audio::signal_test
