// A new record: which configuration it carries, how the options override it, its title and id.

#include <gtest/gtest.h>

#include "local_transcription/local_transcription.h"
#include "store/store_test_support.h"

namespace quarn::local_transcription {
namespace {

using nlohmann::json;

// Each test starts from an empty store, so build sees only the config saved by save_config, or the
// built-in default when none is saved.
class NewRecord : public local_store::testing::StoreTest {
protected:
    json build(const json& options, const std::string& path = "/rec/a.wav") {
        return build_transcription_record(paths(), path, options);
    }
    void save_config(stt::TranscribeConfig config) { ASSERT_TRUE(save_transcribe_config(paths(), std::move(config))); }
};

// nlohmann::json objects keep their keys sorted, so items() yields them alphabetically and the
// vector must list them in that order. With no saved config the default is whisper
// large-v3-turbo-q5_0 with campp_diarization false.
TEST_F(NewRecord, HoldsExactlyItsKeys) {
    json record = build(json::object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "engine", "expectedSpeakers", "hotwordPackageId", "id",
                                              "language", "modelId", "priorContext", "progressPhase", "providerConfig",
                                              "segments", "sourcePath", "status", "title", "transcriptText",
                                              "updatedAt"}));
    EXPECT_EQ(record["status"], "queued");
    EXPECT_EQ(record["progressPhase"], "queued");
    EXPECT_EQ(record["createdAt"], record["updatedAt"]);
    EXPECT_EQ(record["transcriptText"], "");
    EXPECT_EQ(record["segments"], json::array());
    EXPECT_EQ(record["engine"], "whisper");
    EXPECT_EQ(record["modelId"], "large-v3-turbo-q5_0");
    EXPECT_EQ(record["providerConfig"],
              json({{"provider", "whisper"}, {"model", "large-v3-turbo-q5_0"}, {"campp_diarization", false}}));
}

// An array, a string and null all leave the option-derived keys null. providerConfig then comes
// from the saved funasr default, hotword package h included.
TEST_F(NewRecord, OptionsThatAreNotAnObjectCountAsNone) {
    save_config({.default_config = stt::FunasrProviderConfig{.hotword_package_id = "h"}});
    for (const json& options : {json::array({1}), json("text"), json(nullptr)}) {
        json record = build(options);
        for (const char* key : {"expectedSpeakers", "hotwordPackageId", "language", "priorContext"})
            EXPECT_EQ(record[key], nullptr) << key;
        EXPECT_EQ(record["providerConfig"], json({{"provider", "funasr"}, {"hotword_package_id", "h"}}));
    }
}

// The per-language table is looked up with the language exactly as given: zh hits funasr, while ZH
// and the number 7 fall back to the vibeasr default. An explicit providerConfig beats the language
// unless its provider is unknown, as nova is.
TEST_F(NewRecord, ConfigurationComesFromTheOptionsLanguageOrDefault) {
    stt::TranscribeConfig config{.default_config = stt::VibeVoiceProviderConfig{}};
    config.per_language.emplace("zh", stt::FunasrProviderConfig{});
    save_config(config);
    EXPECT_EQ(build({{"language", "zh"}})["engine"], "funasr");
    EXPECT_EQ(build({{"language", "ZH"}})["engine"], "vibeasr");
    EXPECT_EQ(build({{"language", 7}})["engine"], "vibeasr");
    EXPECT_EQ(build({{"language", 7}})["language"], 7) << "copied unchanged";
    EXPECT_EQ(build({{"language", "zh"}, {"providerConfig", {{"provider", "moss"}}}})["engine"], "moss");
    // A providerConfig that does not read is ignored.
    EXPECT_EQ(build({{"language", "zh"}, {"providerConfig", {{"provider", "nova"}}}})["engine"], "funasr");
    EXPECT_EQ(build({{"providerConfig", {{"provider", "nova"}}}})["providerConfig"], json({{"provider", "vibeasr"}}));
}

// Only positive integers reach providerConfig.expected_speakers, and only for whisper, funasr and
// whisperx. 0, -2, 2.5, the string "3" and null are dropped, as is any value for vibeasr. The
// record's own expectedSpeakers copies the input either way.
TEST_F(NewRecord, ExpectedSpeakersOverridesOnlyPositiveIntegersOfSpeakerEngines) {
    struct Row {
        json given;
        const char* provider;
        json configured;  // expected_speakers in the stored providerConfig, null when absent
    };
    const Row rows[] = {
        {3, "whisper", 3},       {3, "funasr", 3},          {3, "whisperx", 3},
        {3, "vibeasr", nullptr}, {0, "whisper", nullptr},   {-2, "whisper", nullptr},
        {2.5, "whisper", nullptr}, {"3", "whisper", nullptr}, {nullptr, "whisper", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.given.dump() + " " + row.provider);
        json record = build({{"expectedSpeakers", row.given}, {"providerConfig", {{"provider", row.provider}}}});
        EXPECT_EQ(record["expectedSpeakers"], row.given);
        json config = record["providerConfig"];
        EXPECT_EQ(config.value("expected_speakers", json(nullptr)), row.configured);
    }
}

// A string replaces the saved package and null removes it. Any other type, such as 7, leaves the
// stored package in place, while the raw 7 is still copied to the record.
TEST_F(NewRecord, HotwordPackageOptionSetsClearsOrLeaves) {
    save_config({.default_config = stt::WhisperProviderConfig{.hotword_package_id = "stored"}});
    auto package_of = [&](const json& options) {
        return build(options)["providerConfig"].value("hotword_package_id", json(nullptr));
    };
    EXPECT_EQ(package_of({{"hotwordPackageId", "p2"}}), "p2");
    EXPECT_EQ(package_of({{"hotwordPackageId", nullptr}}), nullptr);
    EXPECT_EQ(package_of({{"hotwordPackageId", 7}}), "stored");
    EXPECT_EQ(package_of(json::object()), "stored");
    EXPECT_EQ(build({{"hotwordPackageId", 7}})["hotwordPackageId"], 7);
}

// Without a model, qwen3 uses the 1.7b-8bit id. mlx ignores the model given, whisper takes the
// model it is given, and funasr has one fixed id.
TEST_F(NewRecord, ModelIdFollowsTheVariant) {
    const std::pair<json, const char*> rows[] = {
        {{{"provider", "qwen3"}}, "qwen3-asr-1.7b-8bit"},
        {{{"provider", "qwen3"}, {"model", "qwen3-asr-0.6b-4bit"}}, "qwen3-asr-0.6b-4bit"},
        {{{"provider", "mlx"}, {"model", "anything"}}, "whisper-large-v3-turbo"},
        {{{"provider", "whisper"}, {"model", "medium-q5_0"}}, "medium-q5_0"},
        {{{"provider", "funasr"}}, "funasr-paraformer"},
    };
    for (const auto& [config, model] : rows) EXPECT_EQ(build({{"providerConfig", config}})["modelId"], model);
}

// Backslash and slash both split the path, and a trailing slash or a final dot component is
// skipped. A final .. leaves the whole path as the title, and sourcePath is always the path
// unchanged.
TEST_F(NewRecord, TitleIsTheLastPathComponent) {
    const std::pair<const char*, const char*> rows[] = {
        {"C:\\rec\\会议 0412.m4a", "会议 0412.m4a"},
        {"D:/a/b.wav", "b.wav"},
        {"/home/u/rec/", "rec"},
        {"/home/u/rec/..", "/home/u/rec/.."},
        {"", ""},
        {"plain.wav", "plain.wav"},
        {"/a/b/.", "b"},
    };
    for (const auto& [path, title] : rows) {
        json record = build(json::object(), path);
        EXPECT_EQ(record["title"], title) << path;
        EXPECT_EQ(record["sourcePath"], path);
    }
}

// An id is local: followed by a UUID in its 36-character text form, 6 + 36 = 42 characters, and
// two builds give different ids.
TEST_F(NewRecord, IdsAreFreshLocalUuids) {
    std::string first = build(json::object())["id"];
    std::string second = build(json::object())["id"];
    EXPECT_NE(first, second);
    for (const std::string& id : {first, second}) {
        EXPECT_TRUE(id.starts_with("local:")) << id;
        EXPECT_EQ(id.size(), 42u) << id;
    }
}

}  // namespace
}  // namespace quarn::local_transcription
