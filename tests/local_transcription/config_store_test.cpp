// The configuration file: defaults before any save, saving, resolution order, and what happens to
// a file that does not read.

#include <gtest/gtest.h>

#include "local_transcription/local_transcription.h"
#include "logging/logging.h"
#include "store/store_test_support.h"

namespace quarn::local_transcription {
namespace {

using local_store::testing::entries_of;
using local_store::testing::read_bytes;
using local_store::testing::write_bytes;

// StoreTest supplies data_dir() and paths(). config_file() is the single place the tests expect
// the configuration file, inside a "local-stt-config" folder of the data directory.
class ConfigStore : public local_store::testing::StoreTest {
protected:
    fs::path config_file() const { return data_dir() / "local-stt-config" / "config.json"; }
};

// With no file yet, loading succeeds with a default-constructed TranscribeConfig and creates the
// folder but not the file. Resolution then falls back to a default WhisperProviderConfig.
TEST_F(ConfigStore, BeforeAnySaveTheConfigurationIsEmptyAndResolvesToWhisper) {
    auto config = load_transcribe_config(paths());
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, stt::TranscribeConfig{});
    EXPECT_TRUE(fs::is_directory(config_file().parent_path()));
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_EQ(resolve_provider_config(paths(), "en", std::nullopt), stt::ProviderConfig(stt::WhisperProviderConfig{}));
}

// The save answers the config it stored, and the next load must compare equal to it. The bytes on
// disk must be the indented text form. The folder must then hold only config.json, so the save
// leaves no temporary file beside it.
TEST_F(ConfigStore, SaveAnswersWhatTheNextLoadReads) {
    stt::TranscribeConfig config;
    config.default_config = stt::FunasrProviderConfig{.expected_speakers = 2};
    config.per_language.emplace("en", stt::WhisperProviderConfig{.model = stt::WhisperModel::small_q5_1});
    auto saved = save_transcribe_config(paths(), config);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, config);
    EXPECT_EQ(load_transcribe_config(paths()), config);
    EXPECT_EQ(read_bytes(config_file()), stt::transcribe_config_text(config, stt::TextForm::indented));
    EXPECT_EQ(entries_of(config_file().parent_path()), std::vector<std::string>{"config.json"});
}

// The file holds a default and an "en" entry; resolution is checked with and without a language
// and with an explicitly given config.
TEST_F(ConfigStore, ResolutionPrefersExplicitThenLanguageThenDefault) {
    stt::TranscribeConfig config;
    config.default_config = stt::VibeVoiceProviderConfig{};
    config.per_language.emplace("en", stt::MossProviderConfig{});
    ASSERT_TRUE(save_transcribe_config(paths(), config));
    const stt::ProviderConfig language_entry = stt::MossProviderConfig{};
    const stt::ProviderConfig fallback = stt::VibeVoiceProviderConfig{};
    const stt::ProviderConfig given = stt::Qwen3ProviderConfig{.model = "q"};

    EXPECT_EQ(resolve_provider_config(paths(), "en", std::nullopt), language_entry);
    // Language keys match exactly: "EN", "en-US" and the empty string all miss the "en" entry and
    // take the saved default.
    for (const char* other : {"EN", "en-US", ""}) EXPECT_EQ(resolve_provider_config(paths(), other, std::nullopt), fallback);
    EXPECT_EQ(resolve_provider_config(paths(), std::nullopt, std::nullopt), fallback);
    // A given config wins even where a language entry exists.
    EXPECT_EQ(resolve_provider_config(paths(), "en", given), given);

    // select_provider_config works on the in-memory config. With no default and no "zh" entry, it
    // still answers a default Whisper config.
    config.default_config.reset();
    EXPECT_EQ(select_provider_config(config, "zh", std::nullopt), stt::ProviderConfig(stt::WhisperProviderConfig{}));
}

TEST_F(ConfigStore, AFileThatDoesNotReadIsKeptAsideAndLogged) {
    // Three unreadable inputs: truncated JSON, a provider name that is not known, and bytes that
    // are not valid UTF-8.
    for (std::string_view bytes : {std::string_view("{"), std::string_view(R"({"default":{"provider":"nova"}})"),
                                   std::string_view("\xff\xfe")}) {
        SCOPED_TRACE(bytes);
        // The folder is cleared each round, so the entry counts below see only this round's files.
        fs::remove_all(config_file().parent_path());
        write_bytes(config_file(), bytes);
        logging::LineCapture capture;

        // Each time the load answers the defaults, renames the file to a "config.json.corrupt-"
        // name with its bytes unchanged, and logs exactly one warning line.
        EXPECT_EQ(load_transcribe_config(paths()), stt::TranscribeConfig{});
        auto entries = entries_of(config_file().parent_path());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(entries[0].starts_with("config.json.corrupt-")) << entries[0];
        EXPECT_EQ(read_bytes(config_file().parent_path() / entries[0]), bytes);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[WARN][quarn_app] [stt] Transcription settings could not be read ("), std::string::npos)
            << lines[0];

        // The next save writes a fresh file and leaves the kept one alone.
        ASSERT_TRUE(save_transcribe_config(paths(), {}));
        // Two entries: the kept corrupt copy and the freshly saved config.json.
        EXPECT_EQ(entries_of(config_file().parent_path()).size(), 2u);
    }
}

// A directory at the file's path makes both load and save fail.
TEST_F(ConfigStore, AFolderInThePlaceOfTheFileIsAnError) {
    fs::create_directories(config_file());
    EXPECT_FALSE(load_transcribe_config(paths()));
    EXPECT_FALSE(save_transcribe_config(paths(), {}));
    // Resolution never fails.
    EXPECT_EQ(resolve_provider_config(paths(), std::nullopt, std::nullopt),
              stt::ProviderConfig(stt::WhisperProviderConfig{}));
}

}  // namespace
}  // namespace quarn::local_transcription
