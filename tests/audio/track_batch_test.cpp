// Batched track appends leave the file exactly as one append per block would.

#include <gtest/gtest.h>

#include "audio/capture_sinks.h"
#include "signal_test_support.h"
#include "wav_test_support.h"

namespace quarn::audio {
namespace {

struct Block {
    std::uint64_t position_ms;
    std::size_t samples;  // interleaved values, numbered on from the previous block's
};

// The same blocks through a TrackBatch and straight into a writer; the two files' bytes.
std::pair<std::string, std::string> both_ways(const std::vector<Block>& blocks, std::uint16_t channels, std::uint32_t rate) {
    signal_test::TempDir dir;
    const WavSpec spec{SampleFormat::Int, rate, channels, 16};
    auto direct = WavTrackWriter::create(dir.path() / "direct.wav", spec);
    auto batched_track = WavTrackWriter::create(dir.path() / "batched.wav", spec);
    if (!direct || !batched_track) return {};
    TrackBatch batch(*batched_track);
    std::int16_t next = 1;
    for (const Block& block : blocks) {
        std::vector<std::int16_t> samples(block.samples);
        for (auto& sample : samples) sample = next++;
        (void)(*direct)->append(block.position_ms, samples);
        batch.append(block.position_ms, samples);
    }
    batch.flush();
    (void)(*direct)->finish();
    (void)(*batched_track)->finish();
    return {wav_test::read_bytes(dir.path() / "direct.wav"), wav_test::read_bytes(dir.path() / "batched.wav")};
}

TEST(TrackBatch, LeavesTheFileAsSingleAppendsWould) {
    std::vector<Block> packets;  // 10 ms packets, back to back, for two seconds
    for (std::uint64_t i = 0; i < 200; ++i) packets.push_back({i * 10, 960});
    const struct {
        const char* name;
        std::vector<Block> blocks;
        std::uint16_t channels;
    } rows[] = {
        {"back to back, stereo", packets, 2},
        {"a start after silence", {{35, 480}, {45, 480}}, 1},
        {"small holes are padded", {{0, 480}, {12, 480}, {30, 100}}, 1},
        {"a long hole", {{0, 480}, {5000, 480}, {5010, 480}}, 1},
        {"a block behind the data goes right after it", {{100, 480}, {50, 480}, {105, 480}}, 1},
        {"an empty block pads up to its place", {{0, 480}, {400, 0}, {400, 480}}, 1},
        {"a partial stereo frame is completed", {{0, 5}, {10, 4}}, 2},
    };
    for (const auto& row : rows) {
        auto [direct, batched] = both_ways(row.blocks, row.channels, 48000);
        ASSERT_FALSE(direct.empty()) << row.name;
        EXPECT_EQ(batched.size(), direct.size()) << row.name;
        EXPECT_TRUE(batched == direct) << row.name;
    }
}

}  // namespace
}  // namespace quarn::audio
