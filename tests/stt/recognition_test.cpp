// One real recognition through the whisper sidecar path: espeak-ng speaks, ffmpeg converts, a
// whisper stand-in runs Debian's pocketsphinx and writes whisper's JSON, the engine reads it back.
// Synthetic speech is recognised roughly, so the words are checked loosely.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/child_process.h"
#include "platform/paths.h"
#include "stt/stt.h"
#include "support/env_guard.h"

namespace quarn::stt {
namespace {

// The temporary root gets bin/whisper-cli, copied from the source tree, and a model file named for
// small_q5_1. PATH puts that bin folder first, and keeps /usr/bin and /bin so that espeak-ng and
// ffmpeg are still found.
TEST(WhisperRecognition, SpeechBecomesOrderedTimedSegments) {
    std::string pattern = (fs::temp_directory_path() / "quarn-stt-recognition-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path root = pattern;
    fs::create_directories(root / "bin");
    fs::create_directories(root / "models");
    fs::copy_file(fs::path(QUARN_SOURCE_DIR) / "tests/stt/whisper-pocketsphinx", root / "bin" / "whisper-cli");
    // owner_all gives the owner read, write and execute, so the copied program can be run.
    fs::permissions(root / "bin" / "whisper-cli", fs::perms::owner_all);
    // The model file only needs to exist under this name; its content is placeholder text.
    std::ofstream(root / "models" / "ggml-small-q5_1.bin") << "unused by the stand-in";
    testing::EnvGuard path_guard("PATH");
    ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);

    fs::path speech = root / "speech.wav";
    auto spoken = platform::run_child(
        {.program = "espeak-ng",
         .args = {"-v", "en-us", "-s", "140", "-w", speech.string(),
                  "the meeting starts at ten o'clock. please send the report to the team before friday."}});
    ASSERT_TRUE(spoken && spoken->exit.success()) << (spoken ? spoken->err : spoken.error());
    auto paths = platform::make_fixed_paths(root);
    // The audio length is measured first, so it can bound the segment times afterwards.
    auto length_ms = probe_media_duration_ms(*paths, speech.string());
    ASSERT_TRUE(length_ms);

    WhisperProviderConfig config{.model = WhisperModel::small_q5_1};
    auto output = engine_for(config).transcribe(
        *paths, SttRequest{.provider_config = config, .audio_path = speech.string(), .model_dir = root / "models",
                           .language = "en-US"});
    // The folder is removed before the assertion below, so a failed transcription does not leave
    // it behind.
    fs::remove_all(root);
    ASSERT_TRUE(output) << output.error();

    ASSERT_FALSE(output->segments.empty());
    // Segments must be in order, must not overlap, must each have positive length, and must all
    // belong to speaker "spk-1". The last end must be past half the audio and no more than 500 ms
    // beyond its end.
    std::int64_t previous_end = 0;
    for (const Json& segment : output->segments) {
        std::int64_t start = segment["startMs"], end = segment["endMs"];
        EXPECT_LE(previous_end, start) << segment.dump();
        EXPECT_LT(start, end) << segment.dump();
        EXPECT_EQ(segment["speakerId"], "spk-1");
        previous_end = end;
    }
    EXPECT_GT(previous_end, *length_ms / 2) << "the segments cover the speech";
    EXPECT_LE(previous_end, *length_ms + 500);
    // Recognition of synthetic speech is rough, so any one of the nine words is enough.
    int known = 0;
    for (const char* word : {"meeting", "starts", "ten", "clock", "please", "send", "report", "team", "friday"})
        known += output->text.find(word) != std::string::npos;
    EXPECT_GE(known, 1) << output->text;
}

}  // namespace
}  // namespace quarn::stt
