// Reading and writing the engine configuration: each row is a JSON value and either the compact
// text it is written back as, or the reader's error.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stt/provider_config.h"

namespace quarn::stt {
namespace {

using nlohmann::json;

// Each row sets exactly one of written and error.
struct Row {
    const char* input;
    const char* written = nullptr;  // compact text after reading
    const char* error = nullptr;    // the reader's text
};

// In the error branch, the streamed write(*value) is evaluated only when the assertion fails,
// which means the value is present, so the dereference is valid there.
void check(const Row& row, auto read, auto write) {
    SCOPED_TRACE(row.input);
    auto value = read(json::parse(row.input));
    if (row.error) {
        ASSERT_FALSE(value) << write(*value);
        EXPECT_EQ(value.error(), row.error);
    } else {
        ASSERT_TRUE(value) << value.error();
        EXPECT_EQ(write(*value), row.written);
    }
}

// Writes the whole configuration in its one-line form.
std::string compact(const TranscribeConfig& config) { return transcribe_config_text(config, TextForm::compact); }
// A provider config written as the default of a configuration, then cut out of it.
std::string compact(const ProviderConfig& config) {
    // With an empty per_language map, the text is `{"default":` (11 characters), then the
    // provider, then `,"per_language":{}}` (19 characters). Cutting both ends leaves just the
    // provider object.
    std::string text = compact(TranscribeConfig{config, {}});
    return text.substr(11, text.size() - 11 - 19);
}

// The Whisper model and campp_diarization are always written, with defaults filled in, while
// absent or null optional fields are omitted. The funasr row loses model because that variant has
// no such field. camelCase keys are ignored, and 0 speakers is kept. A model may also be given as
// a single-key map whose value is null or {}. An array is read by position. The provider name must
// match exactly, with no case folding and no trimming. expected_speakers accepts only a
// non-negative integer, so 2.0 and "2" are refused. Each error text must match character for
// character.
TEST(ProviderConfigReading, ValuesAndErrors) {
    const Row rows[] = {
        {R"({"provider":"whisper"})", R"({"provider":"whisper","model":"large-v3-turbo-q5_0","campp_diarization":false})"},
        {R"({"model":"small-q5_1","expected_speakers":2,"provider":"funasr"})",
         R"({"provider":"funasr","expected_speakers":2})"},
        {R"({"provider":"mlx","model":null,"hotword_package_id":null})", R"({"provider":"mlx"})"},
        {R"({"provider":"qwen3","model":"","hotword_package_id":""})",
         R"({"provider":"qwen3","model":"","hotword_package_id":""})"},
        {R"({"provider":"vibeasr","hotwordPackageId":"p1","expectedSpeakers":3})", R"({"provider":"vibeasr"})"},
        {R"({"provider":"whisperx","expected_speakers":0})", R"({"provider":"whisperx","expected_speakers":0})"},
        {R"({"provider":"whisper","model":{"medium-q5_0":null}})",
         R"({"provider":"whisper","model":"medium-q5_0","campp_diarization":false})"},
        {R"({"provider":"whisper","model":{"small-q5_1":{}}})",
         R"({"provider":"whisper","model":"small-q5_1","campp_diarization":false})"},
        {R"(["whisper","small-q5_1",true])", R"({"provider":"whisper","model":"small-q5_1","campp_diarization":true})"},
        {R"(["moss","m"])", R"({"provider":"moss","model":"m"})"},
        {R"({"provider":"Whisper"})", nullptr,
         "unknown variant `Whisper`, expected one of `funasr`, `whisper`, `vibeasr`, `mlx`, `qwen3`, `moss`, `whisperx`"},
        {R"({"provider":" whisper"})", nullptr,
         "unknown variant ` whisper`, expected one of `funasr`, `whisper`, `vibeasr`, `mlx`, `qwen3`, `moss`, `whisperx`"},
        {R"({})", nullptr, "missing field `provider`"},
        {R"([])", nullptr, "missing field `provider`"},
        {R"({"provider":7})", nullptr, "invalid type: integer `7`, expected variant identifier"},
        {R"("whisper")", nullptr, "invalid type: string \"whisper\", expected internally tagged enum ProviderConfig"},
        {R"(null)", nullptr, "invalid type: null, expected internally tagged enum ProviderConfig"},
        {R"({"provider":"funasr","expected_speakers":-1})", nullptr, "invalid value: integer `-1`, expected u64"},
        {R"({"provider":"funasr","expected_speakers":2.0})", nullptr,
         "invalid type: floating point `2.0`, expected u64"},
        {R"({"provider":"funasr","expected_speakers":"2"})", nullptr, "invalid type: string \"2\", expected u64"},
        {R"({"provider":"funasr","hotword_package_id":5})", nullptr, "invalid type: integer `5`, expected a string"},
        {R"({"provider":"qwen3","model":true})", nullptr, "invalid type: boolean `true`, expected a string"},
        {R"({"provider":"whisper","campp_diarization":null})", nullptr, "invalid type: null, expected a boolean"},
        {R"({"provider":"whisper","model":"large-v3-turbo"})", nullptr,
         "unknown variant `large-v3-turbo`, expected one of `small-q5_1`, `medium-q5_0`, `large-v3-turbo-q5_0`"},
        {R"({"provider":"whisper","model":{"tiny":null}})", nullptr,
         "unknown variant `tiny`, expected one of `small-q5_1`, `medium-q5_0`, `large-v3-turbo-q5_0`"},
        {R"({"provider":"whisper","model":{}})", nullptr, "invalid value: map, expected map with a single key"},
        {R"({"provider":"whisper","model":{"small-q5_1":null,"medium-q5_0":null}})", nullptr,
         "invalid value: map, expected map with a single key"},
        {R"({"provider":"whisper","model":{"small-q5_1":1}})", nullptr, "invalid type: integer `1`, expected unit"},
        {R"({"provider":"whisper","model":null})", nullptr, "invalid type: null, expected string or map"},
        {R"({"provider":"whisper","model":[]})", nullptr, "invalid type: sequence, expected string or map"},
        {R"(["vibeasr","p",1])", nullptr, "invalid length 2, expected 1 element in sequence"},
        {R"(["funasr",1,"p",3])", nullptr, "invalid length 3, expected 2 elements in sequence"},
    };
    // Each row is read as a lone provider config and written back through the cut-out compact
    // form.
    for (const Row& row : rows)
        check(row, [](const json& value) { return read_provider_config(value); },
              [](const ProviderConfig& config) { return compact(config); });
}

// A null default and unknown keys are ignored, but a null per_language is refused. Languages are
// written in sorted key order, so "en" comes before "zh" whatever order they were read in. The
// array form is [default, per_language], and three elements are rejected.
TEST(TranscribeConfigReading, ValuesAndErrors) {
    const Row rows[] = {
        {R"({})", R"({"per_language":{}})"},
        {R"({"default":null,"other":[1,2]})", R"({"per_language":{}})"},
        {R"({"per_language":{"zh":{"provider":"funasr"},"en":{"provider":"vibeasr"}}})",
         R"({"per_language":{"en":{"provider":"vibeasr"},"zh":{"provider":"funasr"}}})"},
        {R"([{"provider":"mlx"}])", R"({"default":{"provider":"mlx"},"per_language":{}})"},
        {R"([null,{"en":["funasr",2]}])", R"({"per_language":{"en":{"provider":"funasr","expected_speakers":2}}})"},
        {R"(null)", nullptr, "invalid type: null, expected struct TranscribeConfig"},
        {R"("x")", nullptr, "invalid type: string \"x\", expected struct TranscribeConfig"},
        {R"({"per_language":null})", nullptr, "invalid type: null, expected a map"},
        {R"({"per_language":{"en":null}})", nullptr,
         "invalid type: null, expected internally tagged enum ProviderConfig"},
        {R"({"default":{}})", nullptr, "missing field `provider`"},
        {R"([null,{},3])", nullptr, "invalid length 3, expected fewer elements in array"},
    };
    for (const Row& row : rows)
        check(row, [](const json& value) { return read_transcribe_config(value); },
              [](const TranscribeConfig& config) { return compact(config); });
}

// The indented form uses two spaces per level and keeps the declared field order: provider, model,
// campp_diarization, then hotword_package_id. The quote inside the hotword is escaped. An empty
// configuration still writes per_language.
TEST(TranscribeConfigText, IndentedFormKeepsDeclaredOrder) {
    TranscribeConfig config;
    config.default_config = WhisperProviderConfig{.model = WhisperModel::small_q5_1, .hotword_package_id = "h\"1"};
    config.per_language.emplace("zh", FunasrProviderConfig{.expected_speakers = 3});
    EXPECT_EQ(transcribe_config_text(config, TextForm::indented),
              "{\n"
              "  \"default\": {\n"
              "    \"provider\": \"whisper\",\n"
              "    \"model\": \"small-q5_1\",\n"
              "    \"campp_diarization\": false,\n"
              "    \"hotword_package_id\": \"h\\\"1\"\n"
              "  },\n"
              "  \"per_language\": {\n"
              "    \"zh\": {\n"
              "      \"provider\": \"funasr\",\n"
              "      \"expected_speakers\": 3\n"
              "    }\n"
              "  }\n"
              "}");
    EXPECT_EQ(transcribe_config_text({}, TextForm::indented), "{\n  \"per_language\": {}\n}");
}

// The JSON value holds the same members as the text form, but in sorted order. Reading it back
// gives an equal config, because the default model that was written out reads back as that same
// default.
TEST(ProviderConfigJson, RecordValueHoldsTheSameMembersInKeyOrder) {
    ProviderConfig whisper = WhisperProviderConfig{.campp_diarization = true, .expected_speakers = 2};
    EXPECT_EQ(provider_config_json(whisper).dump(),
              R"({"campp_diarization":true,"expected_speakers":2,"model":"large-v3-turbo-q5_0","provider":"whisper"})");
    EXPECT_EQ(read_provider_config(provider_config_json(whisper)), whisper);
}

// A default, a language-specific entry and a non-ASCII language key must survive writing and
// reading in both text forms.
TEST(TranscribeConfigText, ReadsWhatItWrites) {
    TranscribeConfig config;
    config.default_config = MossProviderConfig{.model = "moss-transcribe-8bit"};
    config.per_language.emplace("en", WhisperXProviderConfig{.expected_speakers = 4, .hotword_package_id = "p"});
    config.per_language.emplace("日本語", VibeVoiceProviderConfig{});
    for (TextForm form : {TextForm::compact, TextForm::indented}) {
        auto read = parse_transcribe_config(transcribe_config_text(config, form));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, config);
    }
}

// Only the prefix of each error is checked, so the columns after "column " are not fixed. A
// repeated field name is refused, while a repeated language key keeps its later entry. Repeated
// keys that name no field, such as "x" and "y", are accepted and dropped.
TEST(TranscribeConfigText, ATextRefusesAFieldGivenTwice) {
    const std::pair<const char*, const char*> refused[] = {
        {R"({"default":null,"default":null})", "duplicate field `default` at line 1 column "},
        {R"({"default":{"provider":"mlx","provider":"moss"}})", "duplicate field `provider` at line 1 column "},
        {R"({"default":{"provider":"whisper","model":"small-q5_1","model":"small-q5_1"}})",
         "duplicate field `model` at line 1 column "},
        {R"({"default":{"provider":"Whisper"}})", "unknown variant `Whisper`, expected one of `funasr`, "},
        {"[null,{},\n3]", "trailing characters at line 2 column 1"},
        {"{", "EOF while parsing"},
    };
    for (const auto& [text, error] : refused) {
        auto read = parse_transcribe_config(text);
        ASSERT_FALSE(read) << text;
        EXPECT_TRUE(read.error().starts_with(error)) << text << ": " << read.error();
    }
    // A language given twice keeps its later entry; members that name no field may repeat.
    auto read = parse_transcribe_config(
        R"({"per_language":{"en":{"provider":"mlx"},"en":{"provider":"moss","x":1,"x":2}},"y":0,"y":0})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(compact(*read), R"({"per_language":{"en":{"provider":"moss"}}})");
}

// Whisper reports its enum's model. Mlx ignores its model field, so "other" still gives the fixed
// id. Qwen3 uses its own model when one is set and a default otherwise. provider_key is used only
// to label a failure.
TEST(ProviderConfigModel, DefaultModelIdPerVariant) {
    const std::pair<ProviderConfig, const char*> rows[] = {
        {FunasrProviderConfig{}, "funasr-paraformer"},
        {WhisperProviderConfig{.model = WhisperModel::medium_q5_0}, "medium-q5_0"},
        {VibeVoiceProviderConfig{}, "vibeasr-bitnet-1.5b"},
        {MlxProviderConfig{.model = "other"}, "whisper-large-v3-turbo"},
        {Qwen3ProviderConfig{}, "qwen3-asr-1.7b-8bit"},
        {Qwen3ProviderConfig{.model = "qwen3-asr-0.6b-4bit"}, "qwen3-asr-0.6b-4bit"},
        {MossProviderConfig{}, "moss-transcribe-8bit"},
        {WhisperXProviderConfig{}, "whisperx-latest"},
    };
    for (const auto& [config, model] : rows) EXPECT_EQ(default_model_id(config), model) << provider_key(config);
}

}  // namespace
}  // namespace quarn::stt
