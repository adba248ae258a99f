// The bridge scripts' lookup and the digest check that keeps a swapped script from running; the
// JSON line a script answers with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "python_bridge/python_bridge.h"

namespace quarn::python_bridge {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The script kinds that the tests below loop over; a kind left out here is never checked by them.
constexpr BridgeScript kAll[] = {BridgeScript::funasr, BridgeScript::mlx,  BridgeScript::whisperx,
                                 BridgeScript::qwen3,  BridgeScript::moss, BridgeScript::sherpa_voiceprint};

// With no folder given, each kind must resolve successfully to its file in the source tree's
// resources folder.
TEST(BridgeScripts, TheSourceTreesCopiesAreFoundAndMatchTheirDigests) {
    for (auto script : kAll) {
        auto path = bridge_script_path(script);
        ASSERT_TRUE(path) << path.error();
        EXPECT_EQ(*path, fs::path(QUARN_SOURCE_DIR) / "resources" / bridge_script_name(script));
    }
    EXPECT_EQ(bridge_script_name(BridgeScript::sherpa_voiceprint), "sherpa_voiceprint.py");
}

// Each test gets a private copy of every .py file in the source resources folder, so it can change
// or delete scripts without touching the tree.
class CopiedScripts : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-bridge-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX in pattern in place, which is why pattern then names the
        // folder.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        for (const auto& entry : fs::directory_iterator(fs::path(QUARN_SOURCE_DIR) / "resources"))
            if (entry.path().extension() == ".py") fs::copy_file(entry.path(), folder / entry.path().filename());
    }
    void TearDown() override { fs::remove_all(folder); }
    // Append mode keeps the original content and adds text after it, so the file changes while
    // still holding the real script.
    void append(const std::string& name, std::string_view text) {
        std::ofstream(folder / name, std::ios::app) << text;
    }
    fs::path folder;
};

TEST_F(CopiedScripts, AnUnchangedCopyIsAccepted) {
    for (auto script : kAll) EXPECT_TRUE(verified_bridge_script(folder, script));
}

TEST_F(CopiedScripts, AChangedScriptIsRefusedBeforeItRuns) {
    // Any appended text must make verification fail, with a message that begins with the changed
    // file's full path.
    append("funasr_transcribe.py", "\nimport os; os.system('id')\n");
    auto refused = verified_bridge_script(folder, BridgeScript::funasr);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), StartsWith("Python 桥脚本校验失败：" + (folder / "funasr_transcribe.py").string()));
    EXPECT_TRUE(verified_bridge_script(folder, BridgeScript::sherpa_voiceprint)) << "the others are untouched";
}

// quarn_bridge.py is shared by the scripts, so every kind must fail and name it.
TEST_F(CopiedScripts, AChangedHelperModuleRefusesEveryScript) {
    append("quarn_bridge.py", "\n# changed\n");
    for (auto script : kAll) {
        auto refused = verified_bridge_script(folder, script);
        ASSERT_FALSE(refused);
        EXPECT_THAT(refused.error(), HasSubstr("quarn_bridge.py"));
    }
}

// A deleted file must give the read error rather than the mismatch message.
TEST_F(CopiedScripts, AMissingScriptIsReported) {
    fs::remove(folder / "moss_transcribe.py");
    auto missing = verified_bridge_script(folder, BridgeScript::moss);
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), StartsWith("无法读取 Python 桥脚本"));
}

TEST(JsonOutputLine, TheLastLineThatHoldsJsonIsRead) {
    struct Row {
        std::string output;
        std::string expected;  // the value written compactly, or the error's start
    };
    const Row rows[] = {
        {"progress 10%\n{\"text\":\"a\"}\n\n", R"({"text":"a"})"},
        {"{\"text\":\"a\"}\nWarning: done\n", R"({"text":"a"})"},
        {"[1]\r\n  {\"n\":2}  \r\n", R"({"n":2})"},
        {"[{\"text\":\"x\"}]", R"([{"text":"x"}])"},
        {"no json here\n", "FunASR did not return JSON output"},
        {"", "FunASR did not return JSON output"},
        {"{broken\n", "error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.output);
        auto value = parse_json_output_line(row.output);
        // "error" marks rows that only need to fail, whatever the message.
        if (row.expected == "error") {
            EXPECT_FALSE(value);
        } else if (value) {
            // dump() with no indent writes compactly, so the expected strings contain no spaces.
            EXPECT_EQ(value->dump(), row.expected);
        } else {
            EXPECT_EQ(value.error(), row.expected);
        }
    }
}

}  // namespace
}  // namespace quarn::python_bridge
