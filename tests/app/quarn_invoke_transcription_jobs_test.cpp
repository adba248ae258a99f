// Transcription jobs and model downloads through `quarn invoke`, with the stand-in whisper-cli of
// tests/support in the data folder's offline runtime (or on PATH) and Debian's ffmpeg and ffprobe.

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"
#include "platform/child_process.h"
#include "support/fake_sidecars.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::invoke_error;
using testing::QuarnProcess;
using testing::write_file;
namespace fs = std::filesystem;

// The events and the answer of one `quarn invoke --events` run, and its exit code.
struct EventsRun {
    // The progress lines printed before the answer, each an object with "event" and "payload".
    std::vector<json> events;
    // The last printed line on exit code 0; null when the run failed or printed nothing.
    json answer;
    int exit_code = -1;
};

// Every line of standard output is parsed as JSON, so a line that is not JSON throws and fails the
// test. On exit code 0 the last line becomes the answer and the rest the events; on a failed run
// all lines count as events and the answer stays null.
EventsRun invoke_with_events(QuarnProcess& quarn, const std::string& command, const json& args) {
    auto done = quarn.run({"invoke", "--events", command, args.dump()});
    EventsRun run{{}, nullptr, done.exit_code};
    std::istringstream out(done.out);
    std::vector<json> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(json::parse(line));
    if (done.exit_code == 0 && !lines.empty()) {
        run.answer = lines.back();
        lines.pop_back();
    }
    run.events = std::move(lines);
    return run;
}

class QuarnInvokeJobs : public ::testing::Test {
protected:
    void SetUp() override {
        // The runtime folder is named after the version: the text after the first space of the
        // output, with trailing line feeds removed and "v" in front.
        auto version = quarn.run({"--version"});
        ASSERT_EQ(version.exit_code, 0);
        std::string tag = "v" + version.out.substr(version.out.find(' ') + 1);
        tag.erase(tag.find_last_not_of('\n') + 1);
        // The sidecars go where the program looks for its offline runtime for this version and
        // platform, and the model file, whose content is only the word "model", is enough for
        // small-q5_1 to count as installed.
        quarn::testing::install_fake_sidecars(quarn.app_data() / "stt-runtimes" / tag / "linux-x86_64");
        write_file(quarn.app_data() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "model");
        audio = quarn.data_home() / "talk.wav";
        // ffmpeg's lavfi source writes a 3-second 440 Hz tone; those three seconds are the
        // durationMs of 3000 checked below.
        auto made = platform::run_child({.program = "ffmpeg",
                                         .args = {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3",
                                                  audio.string()}});
        ASSERT_TRUE(made && made->exit.success());
    }
    // The options every job in these tests uses: the whisper provider with the small-q5_1 model
    // put in place by SetUp.
    json options() const { return {{"providerConfig", {{"provider", "whisper"}, {"model", "small-q5_1"}}}}; }

    QuarnProcess quarn;
    fs::path audio;
};

TEST_F(QuarnInvokeJobs, TranscribeAnswersTheFinishedRecordAfterItsEvents) {
    auto run = invoke_with_events(quarn, "local_transcription_transcribe",
                                  {{"audioPath", audio.string()}, {"options", options()}});
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.answer["status"], "completed");
    // durationMs comes from the 3-second tone, and transcriptText is what the installed
    // whisper-cli gives.
    EXPECT_EQ(run.answer["durationMs"], 3000);
    EXPECT_EQ(run.answer["transcriptText"], "firstlast words");
    // Exactly two update events, one when transcribing begins and one with the final status; the
    // finished record comes only as the answer.
    ASSERT_EQ(run.events.size(), 2u);
    for (const json& event : run.events) EXPECT_EQ(event["event"], "local-transcription-updated");
    EXPECT_EQ(run.events[0]["payload"]["status"], "transcribing");
    EXPECT_EQ(run.events[1]["payload"], json({{"error", nullptr}, {"id", run.answer["id"]}, {"status", "completed"},
                                               {"title", "talk.wav"}}));
    // A later process reading the record by id gets the same record, so it was stored before the
    // answer was printed.
    EXPECT_EQ(invoke(quarn, "local_transcription_get", {{"id", run.answer["id"]}}), run.answer);
}

TEST_F(QuarnInvokeJobs, StartAnswersTheQueuedRecordAndRetriesRunTheJob) {
    // start answers the queued record; the job then runs in the retry below, whose null options
    // leave the stored ones in use.
    json queued = invoke(quarn, "local_transcription_start", {{"audioPath", audio.string()}, {"options", options()}});
    EXPECT_EQ(queued["status"], "queued");
    const std::string id = queued["id"];
    auto retried = invoke_with_events(quarn, "local_transcription_retry", {{"id", id}, {"options", nullptr}});
    ASSERT_EQ(retried.exit_code, 0);
    EXPECT_EQ(retried.answer["status"], "completed");
    EXPECT_EQ(retried.events.size(), 2u);
    // A retry asking for the mic track is refused with the program's own message.
    EXPECT_EQ(invoke_error(quarn, "local_transcription_retry", {{"id", id}, {"options", {{"track", "mic"}}}}),
              "这份录音没有保留可重试的音轨");
    // An unknown id is refused before any job runs.
    EXPECT_EQ(invoke_error(quarn, "local_transcription_retry", {{"id", "local:none"}}), "Local transcription not found");
}

TEST_F(QuarnInvokeJobs, AFailedJobIsStoredAndAnswered) {
    // A missing audio file fails the job with exit code 1, yet the record is stored with status
    // failed and an error text.
    auto run = invoke_with_events(quarn, "local_transcription_transcribe",
                                  {{"audioPath", (quarn.data_home() / "missing.wav").string()}, {"options", options()}});
    EXPECT_EQ(run.exit_code, 1);
    json list = invoke(quarn, "local_transcription_list");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["status"], "failed");
    EXPECT_TRUE(list[0]["error"].is_string());
}

TEST_F(QuarnInvokeJobs, AnInstalledModelDownloadsAtOnce) {
    // SetUp already put the model file in place, so the download ends at once: one progress event
    // in phase done with zero byte counts.
    auto run = invoke_with_events(quarn, "local_stt_download_model", {{"provider", "whisper"}, {"modelId", "small-q5_1"}});
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0]["event"], "stt-download-progress");
    EXPECT_EQ(run.events[0]["payload"], json({{"provider", "whisper"}, {"modelId", "small-q5_1"}, {"receivedBytes", 0},
                                               {"totalBytes", 0}, {"percent", nullptr}, {"phase", "done"},
                                               {"error", nullptr}}));
    // Index 4 of the models list is small-q5_1, as status_of_small in the test below also takes
    // it.
    EXPECT_EQ(run.answer["models"][4]["status"], "installed");
    // A model id the program does not know is refused with its own message.
    EXPECT_EQ(invoke_error(quarn, "local_stt_download_model", {{"provider", "whisper"}, {"modelId", "tiny"}}),
              "未知的 STT 模型：whisper/tiny");
}

// whisper.cpp's own program on PATH, as a user installs it, and no runtime folder at all.
TEST(QuarnInvokeWhisperOnPath, AModelFileAndWhisperCliOnPathAreEnough) {
    QuarnProcess quarn;
    const fs::path bin = quarn.data_home() / "bin";
    fs::create_directories(bin);
    // A variable set by the test comes first in the environment, so this PATH replaces the default
    // one and puts bin ahead of /usr/bin and /bin.
    quarn.set_env("PATH", bin.string() + ":/usr/bin:/bin");
    write_file(quarn.app_data() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "model");
    const fs::path audio = quarn.data_home() / "talk.wav";
    auto made = platform::run_child(
        {.program = "ffmpeg", .args = {"-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=3", audio.string()}});
    ASSERT_TRUE(made && made->exit.success());
    const json options = {{"providerConfig", {{"provider", "whisper"}, {"model", "small-q5_1"}}}};
    // Each call starts a new process, so the status reflects what bin holds at that moment.
    auto status_of_small = [&] { return invoke(quarn, "local_stt_model_status")["models"][4]["status"]; };

    // Without the program the model cannot run, and the failure names what is missing.
    EXPECT_EQ(status_of_small(), "not_installed");
    auto failed = invoke_with_events(quarn, "local_transcription_transcribe", {{"audioPath", audio.string()}, {"options", options}});
    EXPECT_EQ(failed.exit_code, 1);
    json record = invoke(quarn, "local_transcription_list")[0];
    EXPECT_EQ(record["status"], "failed");
    // The error starts with the program's text listing where it looked for whisper-cli.
    EXPECT_TRUE(record["error"].get<std::string>().starts_with("未找到 whisper-cli（已查找 ")) << record["error"];

    // A "whisper" of another project is not taken for it.
    quarn::testing::put_fake_program(bin, "whisper", quarn::testing::kFakeWhisper);
    EXPECT_EQ(status_of_small(), "not_installed");

    // Only the name whisper-cli makes the model usable.
    quarn::testing::put_fake_program(bin, "whisper-cli", quarn::testing::kFakeWhisper);
    EXPECT_EQ(status_of_small(), "installed");
    auto run = invoke_with_events(quarn, "local_transcription_transcribe", {{"audioPath", audio.string()}, {"options", options}});
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.answer["status"], "completed");
    EXPECT_EQ(run.answer["transcriptText"], "firstlast words");

    // Installing the model asks nothing of the network: the runtime archive is not needed.
    auto installed = invoke_with_events(quarn, "local_stt_download_model", {{"provider", "whisper"}, {"modelId", "small-q5_1"}});
    ASSERT_EQ(installed.exit_code, 0);
    ASSERT_EQ(installed.events.size(), 1u);
    EXPECT_EQ(installed.events[0]["payload"]["phase"], "done");
    // No downloads folder under stt-runtimes shows that no runtime archive was fetched.
    EXPECT_FALSE(fs::exists(quarn.app_data() / "stt-runtimes" / "downloads"));
}

}  // namespace
}  // namespace quarn::app
