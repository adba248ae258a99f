/*
 * Replays every file in the fuzz corpus directory through the same reader entry the fuzzer uses.
 * Each input must either read cleanly or fail in a way allowed for the reader it reached. The volc
 * reader may only fail with its protobuf texts or an invalid field number; the tencent reader may
 * fail with any text. The third reader must never fail on these inputs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "live_translation/provider_frame_input.h"

namespace quarn::live_translation {
namespace {

// Every fuzz seed (and every input the fuzzer once found troublesome, kept beside them) reads or
// fails with one of the readers' own texts.
TEST(ProviderFrameCorpus, EveryInputReadsOrFailsWithAReaderText) {
    // The complete set of fixed failure texts accepted from the volc reader. Field-number failures
    // carry the number, so they are matched by prefix instead.
    const std::set<std::string> volc_texts = {"truncated protobuf varint", "protobuf varint too long",
                                              "truncated protobuf field", "unsupported protobuf wire type 3",
                                              "unsupported protobuf wire type 4", "unsupported protobuf wire type 6",
                                              "unsupported protobuf wire type 7"};
    const std::filesystem::path corpus = QUARN_SOURCE_DIR "/tests/live_translation/fuzz_corpus";
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++inputs;
        auto read = fuzzing::read_provider_frame(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (read) continue;
        const std::string& text = read.error();
        // The test assumes the first byte modulo 3 picks the reader. For example, a first byte of
        // 4 selects the reader with value 1.
        const auto reader = static_cast<fuzzing::Reader>(static_cast<std::uint8_t>(bytes[0]) % 3);
        if (reader == fuzzing::Reader::volc)
            EXPECT_TRUE(volc_texts.contains(text) || text.starts_with("invalid protobuf field number "))
                << entry.path().filename() << ": " << text;
        else
            EXPECT_EQ(reader, fuzzing::Reader::tencent) << entry.path().filename() << ": " << text;
    }
    // The corpus must hold at least one file; otherwise the loop would pass without checking
    // anything.
    EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace quarn::live_translation
