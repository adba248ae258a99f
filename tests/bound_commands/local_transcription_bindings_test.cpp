// Local transcription as start-up wires it: the recovery step in the setup hook, and the model
// deletion that the shared model-download flag holds back.

#include <gtest/gtest.h>

#include <fstream>

#include "bound_commands/bound_app.h"
#include "shell/event_table.h"
#include "local_transcription/local_transcription.h"
#include "logging/logging.h"

namespace quarn::shell {
namespace {

using testing::error_json;
namespace fs = std::filesystem;

// Creates any missing parent folders first, so a test can seed a file deep inside the data folder
// before launch; an existing file is overwritten.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Returns the captured lines that contain part, in capture order; an empty result means that no
// line matched.
std::vector<std::string> lines_with(const logging::LineCapture& capture, std::string_view part) {
    std::vector<std::string> found;
    for (const auto& line : capture.lines())
        if (line.find(part) != std::string::npos) found.push_back(line);
    return found;
}

class BoundLocalTranscription : public testing::BoundApp {
protected:
    // Path of the collection index that start-up's recovery step reads.
    fs::path transcriptions() const { return data_dir() / "local-transcriptions" / "index.json"; }
};

TEST_F(BoundLocalTranscription, StartUpFailsInterruptedTranscriptions) {
    // A single record left in the queued state is what start-up must treat as interrupted.
    write_file(transcriptions(), R"([{"id":"local:1","title":"会议.m4a","status":"queued"}])");
    logging::LineCapture capture;
    ASSERT_TRUE(launch());
    // The prefix holds the level, the target and the module tag, so exactly one warning must come
    // from the recovery step.
    auto warnings = lines_with(capture, "[WARN][quarn_app] [stt] ");
    ASSERT_EQ(warnings.size(), 1u);
    // The warning ends with the record's id and, in parentheses, its title.
    EXPECT_TRUE(warnings[0].ends_with("] [stt] 启动时标记中断的转写记录：local:1（会议.m4a）")) << warnings[0];
    // The record is read back through the command, so the change to failed, with its error text,
    // is visible after start-up and not only logged.
    auto record = Json::parse(call("local_transcription_get", {{"id", "local:1"}}).json);
    EXPECT_EQ(record["status"], "failed");
    EXPECT_EQ(record["error"], "转写被中断，请重试");
}

TEST_F(BoundLocalTranscription, AFailedRecoveryIsLoggedAndStartUpGoesOn) {
    // Truncated JSON makes recovery fail; the failure is logged once and launch still succeeds.
    write_file(transcriptions(), "[{");
    logging::LineCapture capture;
    ASSERT_TRUE(launch());
    auto errors = lines_with(capture, "[ERROR][quarn_app] Failed to recover interrupted local transcriptions: ");
    EXPECT_EQ(errors.size(), 1u);
    // The unreadable index lists as empty instead of failing the command.
    EXPECT_EQ(call("local_transcription_list", Json::object()).json, "[]");
}

TEST_F(BoundLocalTranscription, NoModelIsDeletedWhileOneDownloads) {
    // An empty .ready marker in the funasr folder is the file whose removal shows that the model
    // was deleted.
    write_file(data_dir() / "local-asr-models" / "funasr" / ".ready", "");
    ASSERT_TRUE(launch());
    auto state = app().state<AppState>();
    ASSERT_TRUE(state);
    // Sets the shared flag directly on the managed state with no download running; the refusal
    // rests on the flag alone.
    state->model_download = true;
    Json args = {{"provider", "funasr"}, {"modelId", "funasr-paraformer"}};
    auto refused = call("local_stt_delete_model", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, error_json("Cannot delete while a model is downloading"));
    EXPECT_TRUE(fs::exists(data_dir() / "local-asr-models" / "funasr" / ".ready"));

    // Clearing the flag lets the same request go through; the reply lists the models, the first
    // one now not_installed.
    state->model_download = false;
    auto deleted = call("local_stt_delete_model", args);
    ASSERT_TRUE(deleted.ok) << deleted.json;
    EXPECT_EQ(Json::parse(deleted.json)["models"][0]["status"], "not_installed");
    EXPECT_FALSE(fs::exists(data_dir() / "local-asr-models" / "funasr" / ".ready"));
}

TEST_F(BoundLocalTranscription, TheStateEventGoesToEveryWindow) {
    ASSERT_TRUE(launch());
    // Two updates in a row, the first with an error message and the second with none.
    local_transcription::emit_transcription_updated(app(), "local:1", "a.wav", "failed", "磁盘已满");
    local_transcription::emit_transcription_updated(app(), "local:1", "a.wav", "completed", std::nullopt);
    std::vector<std::string> payloads;
    // Only emissions to the main window with this event name are kept, in the order the window
    // stub recorded them.
    for (const auto& record : windows->records())
        if (record.action == "emitted" && record.label == "main" && record.detail == "local-transcription-updated")
            payloads.push_back(record.payload);
    // A missing error is written as null, not dropped, and the members come in the order id,
    // title, status, error.
    EXPECT_EQ(payloads, (std::vector<std::string>{
                            R"({"id":"local:1","title":"a.wav","status":"failed","error":"磁盘已满"})",
                            R"({"id":"local:1","title":"a.wav","status":"completed","error":null})"}));
    for (const auto& payload : payloads) {
        // Each payload is parsed with ordered_json so that its members keep their order when
        // checked against the event's declared shape.
        auto declared = check_event_payload("local-transcription-updated", nlohmann::ordered_json::parse(payload));
        EXPECT_TRUE(declared) << declared.error();
    }
}

}  // namespace
}  // namespace quarn::shell
