#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "recording_card/card_codec_input.h"

namespace quarn::recording_card {
namespace {

// Every fuzz seed, and every input the fuzzer kept while it ran, reads within the codec's limits.
TEST(CardCodecCorpus, EveryInputReadsWithinTheLimits) {
    const std::filesystem::path corpus = QUARN_SOURCE_DIR "/tests/recording_card/fuzz_corpus";
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++inputs;
        auto read = fuzzing::read_card_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        EXPECT_TRUE(read) << entry.path().filename() << ": " << read.error();
    }
    EXPECT_GT(inputs, 20);
}

}  // namespace
}  // namespace quarn::recording_card
