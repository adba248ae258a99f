#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "shell/fuzz_decode_input.h"

namespace quarn::shell {
namespace {

// Every fuzz seed (and every crash the fuzzer once found, kept beside them) decodes or fails
// with one of the host's texts.
TEST(FuzzCorpus, EveryInputDecodesOrFailsWithAHostText) {
    const std::filesystem::path corpus = QUARN_SOURCE_DIR "/tests/shell/fuzz_corpus";
    int inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto decoded = fuzzing::decode_fuzz_input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++inputs;
        if (decoded) continue;
        const auto& text = decoded.error();
        bool known = text.starts_with("invalid args `") || text.starts_with("command ");
        EXPECT_TRUE(known) << entry.path().filename() << ": " << text;
    }
    EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace quarn::shell
