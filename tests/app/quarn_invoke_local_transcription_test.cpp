// Local transcription's commands through `quarn invoke`, each call its own process on one data
// folder: records, the engine configuration, models, hotword packages and voiceprints.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/quarn_process.h"

namespace quarn::app {
namespace {

using nlohmann::json;
using testing::invoke;
using testing::invoke_error;
using testing::QuarnProcess;
using testing::write_file;
namespace fs = std::filesystem;

// The index holds every local transcription record as one JSON array; the tests write it directly
// to set up records without running a job.
fs::path transcriptions(QuarnProcess& quarn) { return quarn.app_data() / "local-transcriptions" / "index.json"; }

TEST(QuarnInvokeTranscriptions, RecordsAreListedAddressedAndDeleted) {
    QuarnProcess quarn;
    // With no index at all, the list is empty, lookups answer null, and deleting an unknown id
    // answers null instead of failing.
    EXPECT_EQ(invoke(quarn, "local_transcription_list"), json::array());
    EXPECT_EQ(invoke(quarn, "local_transcription_get", {{"id", "local:x"}}), nullptr);
    EXPECT_EQ(invoke(quarn, "local_transcription_audio_url", {{"id", "local:x"}}), nullptr);
    EXPECT_EQ(invoke(quarn, "local_transcription_delete", {{"id", "local:x"}}), nullptr);

    // A record tied to live session "abc" whose manifest names one track file, mic.wav; the audio
    // URL checks below depend on that manifest.
    json live = {{"id", "local:live:abc"},
                 {"title", "实时翻译"},
                 {"liveSessionId", "abc"},
                 {"status", "completed"},
                 {"createdAt", "2026-01-02T03:04:05.678Z"},
                 {"updatedAt", "2026-01-02T03:04:05.678Z"},
                 {"trackManifest", {{"tracks", json::array({{{"id", "mic"}, {"file", "mic.wav"}}})}}}};
    json picked = {{"id", "local:1"}, {"title", "a.wav"}, {"status", "failed"}, {"createdAt", "2026-02-01T00:00:00.000Z"}};
    write_file(transcriptions(quarn), json::array({live, picked}).dump());
    fs::path session = quarn.app_data() / "live-translations" / "recovery" / "abc";
    // A recovery folder for the same session, present only so the delete below can be seen to
    // remove it.
    write_file(session / "master.wav", "RIFF");

    // The list comes back with the later createdAt first (February before January), which reverses
    // the order in the file.
    EXPECT_EQ(invoke(quarn, "local_transcription_list"), json::array({picked, live}));
    EXPECT_EQ(invoke(quarn, "local_transcription_get", {{"id", "local:live:abc"}}), live);
    // The id is percent-encoded, and the query value v carries updatedAt with ':', '-' and '.'
    // escaped; for example, ".678Z" becomes "%2E678Z".
    EXPECT_EQ(invoke(quarn, "local_transcription_audio_url", {{"id", "local:live:abc"}}),
              "local-media://localhost/local%3Alive%3Aabc?v=2026%2D01%2D02T03%3A04%3A05%2E678Z");
    // A track URL adds the file name after a '/' to the record's URL, with '.' escaped as %2E, and
    // keeps the same v value.
    EXPECT_EQ(invoke(quarn, "local_transcription_track_audio_url", {{"id", "local:live:abc"}, {"file", "mic.wav"}}),
              "local-media://localhost/local%3Alive%3Aabc/mic%2Ewav?v=2026%2D01%2D02T03%3A04%3A05%2E678Z");
    // Track names are matched exactly against the manifest, so "MIC.WAV" does not match "mic.wav".
    EXPECT_EQ(invoke_error(quarn, "local_transcription_track_audio_url", {{"id", "local:live:abc"}, {"file", "MIC.WAV"}}),
              "Unknown recording track");

    // Deleting a live record also removes the recovery folder of its liveSessionId.
    EXPECT_EQ(invoke(quarn, "local_transcription_delete", {{"id", "local:live:abc"}}), nullptr);
    EXPECT_FALSE(fs::exists(session));
    EXPECT_EQ(invoke(quarn, "local_transcription_list"), json::array({picked}));
}

TEST(QuarnInvokeSttConfig, SavedConfigurationIsReadBack) {
    QuarnProcess quarn;
    // With nothing saved, the configuration reads back as an empty per_language map with no
    // default.
    EXPECT_EQ(invoke(quarn, "local_stt_config_get"), json({{"per_language", json::object()}}));
    json config = {{"default", {{"provider", "whisper"}, {"model", "small-q5_1"}}},
                   {"per_language", {{"zh", {{"provider", "funasr"}, {"expected_speakers", 2}, {"model", "x"}}}}}};
    // What is stored differs from what was sent: the default gains campp_diarization false, and
    // the funasr entry for zh loses its "model" field.
    json stored = {{"default", {{"provider", "whisper"}, {"model", "small-q5_1"}, {"campp_diarization", false}}},
                   {"per_language", {{"zh", {{"provider", "funasr"}, {"expected_speakers", 2}}}}}};
    EXPECT_EQ(invoke(quarn, "local_stt_config_save", {{"config", config}}), stored);
    EXPECT_EQ(invoke(quarn, "local_stt_config_get"), stored);

    // A null configuration is refused with a message that names the argument, the command and the
    // expected type.
    EXPECT_EQ(invoke_error(quarn, "local_stt_config_save", {{"config", nullptr}}),
              "invalid args `config` for command `local_stt_config_save`: invalid type: null, expected struct "
              "TranscribeConfig");
    // A missing key gets its own message, different from a key that holds a wrong value.
    EXPECT_EQ(invoke_error(quarn, "local_stt_config_save", json::object()),
              "command local_stt_config_save missing required key config");
    // Provider names are case-sensitive; only the seven lower-case names in the message are
    // accepted.
    EXPECT_EQ(invoke_error(quarn, "local_stt_config_save", {{"config", {{"default", {{"provider", "Whisper"}}}}}}),
              "invalid args `config` for command `local_stt_config_save`: unknown variant `Whisper`, expected one of "
              "`funasr`, `whisper`, `vibeasr`, `mlx`, `qwen3`, `moss`, `whisperx`");
    EXPECT_EQ(invoke(quarn, "local_stt_config_get"), stored) << "a refused save stores nothing";
}

TEST(QuarnInvokeSttConfig, AnswersAndTheFileListProviderFirstThenTheFieldsInDeclaredOrder) {
    QuarnProcess quarn;
    // Fields are given out of order; the answer and the file must not depend on that order.
    json config = {{"per_language",
                    {{"zh", {{"hotword_package_id", "h"}, {"expected_speakers", 2}, {"provider", "funasr"}}},
                     {"en", {{"hotword_package_id", ""}, {"model", "m"}, {"provider", "qwen3"}}}}},
                   {"default", {{"expected_speakers", 3}, {"campp_diarization", true}, {"provider", "whisper"}}}};
    // The whisper default gains model large-v3-turbo-q5_0 because none was given. Every entry
    // lists provider first, then model, campp_diarization, expected_speakers and
    // hotword_package_id. An empty hotword_package_id is kept.
    const std::string compact =
        R"({"default":{"provider":"whisper","model":"large-v3-turbo-q5_0","campp_diarization":true,"expected_speakers":3},)"
        R"("per_language":{"en":{"provider":"qwen3","model":"m","hotword_package_id":""},)"
        R"("zh":{"provider":"funasr","expected_speakers":2,"hotword_package_id":"h"}}})";
    // run returns the raw standard output, so key order can be compared byte for byte; parsed
    // nlohmann::json objects compare equal whatever their key order.
    auto saved = quarn.run({"invoke", "local_stt_config_save", json{{"config", config}}.dump()});
    ASSERT_EQ(saved.exit_code, 0) << saved.err;
    EXPECT_EQ(saved.out, compact + "\n");
    auto read = quarn.run({"invoke", "local_stt_config_get"});
    EXPECT_EQ(read.out, compact + "\n");
    // The stored file has the same key order as the answer, indented by two spaces per level, with
    // no trailing newline.
    EXPECT_EQ(testing::read_file(quarn.app_data() / "local-stt-config" / "config.json"),
              "{\n"
              "  \"default\": {\n"
              "    \"provider\": \"whisper\",\n"
              "    \"model\": \"large-v3-turbo-q5_0\",\n"
              "    \"campp_diarization\": true,\n"
              "    \"expected_speakers\": 3\n"
              "  },\n"
              "  \"per_language\": {\n"
              "    \"en\": {\n"
              "      \"provider\": \"qwen3\",\n"
              "      \"model\": \"m\",\n"
              "      \"hotword_package_id\": \"\"\n"
              "    },\n"
              "    \"zh\": {\n"
              "      \"provider\": \"funasr\",\n"
              "      \"expected_speakers\": 2,\n"
              "      \"hotword_package_id\": \"h\"\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST(QuarnInvokeSttModels, StatusAndDeletion) {
    QuarnProcess quarn;
    json status = invoke(quarn, "local_stt_model_status");
    // The status lists eleven models, and the speaker model comes last at index 10.
    ASSERT_EQ(status["models"].size(), 11u);
    EXPECT_EQ(status["models"][10]["id"], "3dspeaker-campplus");

    fs::path speaker = quarn.app_data() / "local-asr-models" / "sherpa" / "3dspeaker-campplus";
    // This single onnx file in the model's folder is enough for the model to be reported as
    // installed.
    write_file(speaker / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx", "onnx");
    EXPECT_EQ(invoke(quarn, "local_stt_model_status")["models"][10]["status"], "installed");
    // Deletion answers with the refreshed status; the model's folder stays but is left empty.
    json after = invoke(quarn, "local_stt_delete_model", {{"provider", "sherpa"}, {"modelId", "3dspeaker-campplus"}});
    EXPECT_EQ(after["models"][10]["status"], "not_installed");
    EXPECT_TRUE(fs::is_empty(speaker));

    write_file(quarn.app_data() / "keep.txt", "k");
    // Both ".." values are refused as an unknown model, whose name is joined as "../..". The file
    // placed in the data folder just above shows that nothing outside the models was removed.
    EXPECT_EQ(invoke_error(quarn, "local_stt_delete_model", {{"provider", ".."}, {"modelId", ".."}}),
              "未知的 STT 模型：../..");
    EXPECT_TRUE(fs::exists(quarn.app_data() / "keep.txt"));
}

TEST(QuarnInvokeHotwords, PackagesAreSavedListedAndDeleted) {
    QuarnProcess quarn;
    EXPECT_EQ(invoke(quarn, "local_transcription_list_hotword_packages"), json::array());
    // A package without an id is refused before anything is stored.
    EXPECT_EQ(invoke_error(quarn, "local_transcription_save_hotword_package", {{"pkg", {{"name", "n"}}}}),
              "Record id is required");
    json package = {{"id", "h1"}, {"enabled", true}, {"terms", json::array({{{"term", "夸恩"}, {"replacement", "Quarn"}}})}};
    EXPECT_EQ(invoke(quarn, "local_transcription_save_hotword_package", {{"pkg", package}}), package);
    package["enabled"] = false;
    // Saving again under the same id replaces the package, so the list below still holds one
    // entry, now disabled.
    EXPECT_EQ(invoke(quarn, "local_transcription_save_hotword_package", {{"pkg", package}}), package);
    EXPECT_EQ(invoke(quarn, "local_transcription_list_hotword_packages"), json::array({package}));
    // Deleting an id that does not exist answers null rather than an error.
    EXPECT_EQ(invoke(quarn, "local_transcription_delete_hotword_package", {{"id", "none"}}), nullptr);
    EXPECT_EQ(invoke(quarn, "local_transcription_delete_hotword_package", {{"id", "h1"}}), nullptr);
    EXPECT_EQ(invoke(quarn, "local_transcription_list_hotword_packages"), json::array());
}

TEST(QuarnInvokeVoiceprints, StatusListUpdateDeleteAndCreationRefusals) {
    QuarnProcess quarn;
    // The backend stays null until the speaker model file is present; then it is reported as
    // "3dspeaker".
    EXPECT_EQ(invoke(quarn, "local_voiceprint_backend_status"), json({{"backend", nullptr}, {"modelInstalled", false}}));
    write_file(quarn.app_data() / "local-asr-models" / "sherpa" / "3dspeaker-campplus" /
                   "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",
               "onnx");
    EXPECT_EQ(invoke(quarn, "local_voiceprint_backend_status"), json({{"backend", "3dspeaker"}, {"modelInstalled", true}}));

    EXPECT_EQ(invoke(quarn, "local_transcription_list_voiceprints"), json::array());
    EXPECT_EQ(invoke_error(quarn, "local_transcription_update_voiceprint", {{"voiceprint", "x"}}),
              "Voiceprint must be an object");
    // Updating a voiceprint that does not exist yet stores it, and the answer adds an updatedAt
    // string.
    json stored = invoke(quarn, "local_transcription_update_voiceprint",
                         {{"voiceprint", {{"id", "voiceprint:1"}, {"name", "Ann"}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
    EXPECT_EQ(stored["name"], "Ann");
    EXPECT_TRUE(stored["updatedAt"].is_string());
    EXPECT_EQ(invoke(quarn, "local_transcription_list_voiceprints"), json::array({stored}));
    EXPECT_EQ(invoke(quarn, "local_transcription_delete_voiceprint", {{"id", "voiceprint:1"}}), nullptr);
    EXPECT_EQ(invoke(quarn, "local_transcription_list_voiceprints"), json::array());

    // Creation checks for the sample record id first, and only then looks the record up among
    // local transcriptions.
    EXPECT_EQ(invoke_error(quarn, "local_transcription_create_voiceprint", {{"input", {{"name", "Ann"}}}}),
              "Sample record id is required");
    EXPECT_EQ(invoke_error(quarn, "local_transcription_create_voiceprint",
                           {{"input", {{"sampleRecordId", "local:none"}, {"name", "Ann"}}}}),
              "Local transcription not found");
}

}  // namespace
}  // namespace quarn::app
