// The FunASR engine end to end: the real bridge script under python3 with stub packages (stand-ins
// for funasr, torch and modelscope) in the FunASR environment named by QUARN_FUNASR_PYTHON.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "python_bridge/python_bridge.h"
#include "stt/funasr.h"
#include "support/env_guard.h"
#include "support/stub_python.h"

namespace quarn::stt {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every test starts from this request: FunASR settings, the model folder "/models/funasr", an
// empty hotword and no speaker count, prior context or language, so each option can then be
// switched on one at a time.
SttRequest request_for(std::string audio) {
    SttRequest request{.expected_speakers = std::nullopt,
                       .provider_config = FunasrProviderConfig{},
                       .audio_path = std::move(audio),
                       .model_dir = "/models/funasr",
                       .hotword_text = "",
                       .prior_context = std::nullopt,
                       .language = std::nullopt,
                       .stop = {}};
    return request;
}

// With nothing optional set there are exactly four arguments. A speaker count of 0 and a
// whitespace-only context add nothing. A count of 3 adds "--expected-speakers 3". The hotword is
// passed untrimmed, while the prompt is trimmed, so "  weekly meeting \n" becomes "weekly
// meeting".
TEST(FunasrArguments, OptionalArgumentsOnlyWhenTheyCarrySomething) {
    auto request = request_for("/a/voice.wav");
    EXPECT_THAT(funasr_arguments("s.py", request), ElementsAre("s.py", "/a/voice.wav", "--model-dir", "/models/funasr"));
    request.expected_speakers = 0;
    request.prior_context = " \t ";
    EXPECT_EQ(funasr_arguments("s.py", request).size(), 4u) << "a count of 0 and a blank context pass nothing";
    request.expected_speakers = 3;
    request.hotword_text = " 通义 千问 ";
    request.prior_context = "  weekly meeting \n";
    EXPECT_THAT(funasr_arguments("s.py", request),
                ElementsAre("s.py", "/a/voice.wav", "--model-dir", "/models/funasr", "--expected-speakers", "3",
                            "--hotword", " 通义 千问 ", "--prompt", "weekly meeting"));
    // A relative audio path is joined onto the current directory, so "-h" reaches the script as a
    // path that cannot start with a dash.
    EXPECT_EQ(funasr_arguments("s.py", request_for("-h"))[1], (fs::current_path() / "-h").string())
        << "a file name is never read as an option";
}

// Each test gets its own temporary root with fixed paths inside it, a FunASR python written there
// by write_stub_python, and a log file that the script appends to.
class FunasrThroughTheScript : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quarn-funasr-XXXXXX").string();
        // mkdtemp replaces the XXXXXX inside the buffer itself, so afterwards pattern names the
        // created folder; a null result means no folder exists and the test stops here.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        paths = platform::make_fixed_paths(root);
        // Overwrite is 1 so any value the runner had is replaced; the guards below put it back
        // after the test.
        setenv("QUARN_FUNASR_PYTHON", testing::write_stub_python(root).c_str(), 1);
        setenv("STUB_LOG", (root / "log").c_str(), 1);
        model_dir = root / "models" / "funasr";
    }
    // Removes the models, the log and everything else the test created under the root.
    void TearDown() override { fs::remove_all(root); }

    // The model download's route: the script's download mode in the same environment.
    void download_models() {
        // Runs the same bridge script in its download mode, and afterwards requires the .ready
        // marker in the model folder; the transcribe tests depend on that marker being present.
        auto script = python_bridge::bridge_script_path(python_bridge::BridgeScript::funasr);
        ASSERT_TRUE(script) << script.error();
        auto run = python_bridge::run_funasr_script(
            *paths, {script->string(), "--download-models", "--model-dir", model_dir.string()}, model_dir);
        ASSERT_TRUE(run) << run.error();
        ASSERT_TRUE(fs::exists(model_dir / ".ready"));
    }

    // These guards are members, so they are built with the fixture before SetUp changes anything,
    // and they restore the variables after TearDown. STUB_FUNASR_RESULT is guarded even though
    // only some tests set it.
    testing::EnvGuard python_guard{"QUARN_FUNASR_PYTHON"}, log_guard{"STUB_LOG"}, result_guard{"STUB_FUNASR_RESULT"};
    fs::path root, model_dir;
    std::unique_ptr<platform::Paths> paths;
};

// Of the three sentences, the empty middle one is dropped but still uses up a position. The third
// sentence therefore becomes "seg-3". Its raw speaker 1 becomes "spk-2", and its start of 1000 is
// kept as startMs.
TEST_F(FunasrThroughTheScript, SentencesBecomeSegmentsWithSpeakers) {
    download_models();
    setenv("STUB_FUNASR_RESULT",
           R"([{"text":"你好。 再见。","sentence_info":[{"text":"你好。","start":0,"end":900,"spk":0},)"
           R"({"text":"","start":900,"end":950,"spk":0},{"text":"再见。","start":1000,"end":2000,"spk":1}]}])",
           1);
    auto request = request_for((root / "voice.wav").string());
    request.model_dir = model_dir;
    request.expected_speakers = 2;
    request.hotword_text = "夸恩";
    auto output = FunasrEngine().transcribe(*paths, request);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->text, "你好。 再见。");
    ASSERT_EQ(output->segments.size(), 2u);
    EXPECT_EQ(output->segments[0]["speakerName"], "发言人1");
    EXPECT_EQ(output->segments[1]["id"], "seg-3");
    EXPECT_EQ(output->segments[1]["speakerId"], "spk-2");
    EXPECT_EQ(output->segments[1]["startMs"], 1000);

    // The log's first line records the model build and its second line the generate call. The
    // generate arguments carry batch_size_s 300 together with the hotword, and expected_speakers 2
    // arrives as preset_spk_num.
    std::ifstream log(root / "log");
    std::string built, generated;
    std::getline(log, built);
    std::getline(log, generated);
    EXPECT_EQ(json::parse(generated)["kwargs"],
              json({{"input", (root / "voice.wav").string()}, {"batch_size_s", 300}, {"hotword", "夸恩"},
                    {"preset_spk_num", 2}}));
    EXPECT_EQ(FunasrEngine().name(), "funasr");
    // engine_for picks the engine by the config's variant, and a default FunASR config maps to
    // this engine.
    EXPECT_EQ(engine_for(FunasrProviderConfig{}).name(), "funasr") << "the table's first engine";
}

// download_models is skipped, so no .ready marker exists; the error must equal the script's
// standard error text exactly, with no prefix added.
TEST_F(FunasrThroughTheScript, AScriptFailureReachesTheCallerAsItsStandardError) {
    auto request = request_for((root / "voice.wav").string());
    request.model_dir = model_dir;
    auto output = FunasrEngine().transcribe(*paths, request);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), "FunASR models are not installed in " + model_dir.string());
}

// "7" is valid JSON but not a list of results, and it still yields success with empty text and no
// segments, not an error.
TEST_F(FunasrThroughTheScript, AnAnswerWithoutSentencesIsAnEmptyTranscript) {
    download_models();
    setenv("STUB_FUNASR_RESULT", "7", 1);
    auto request = request_for((root / "voice.wav").string());
    request.model_dir = model_dir;
    auto output = FunasrEngine().transcribe(*paths, request);
    ASSERT_TRUE(output) << "a number prints a JSON object with no sentences";
    EXPECT_EQ(output->text, "");
    EXPECT_TRUE(output->segments.empty());
}

}  // namespace
}  // namespace quarn::stt
