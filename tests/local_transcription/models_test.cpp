// The model catalogue and model status as the disk tells it.

#include <gtest/gtest.h>

#include "local_transcription/models.h"
#include "shell/startup.h"
#include "store/store_test_support.h"
#include "stt/stt.h"
#include "support/env_guard.h"

namespace quarn::local_transcription {
namespace {

using local_store::testing::write_bytes;
using nlohmann::json;

// Models live under data_dir()/local-asr-models. SetUp points PATH at a folder that does not
// exist, so no whisper-cli outside the runtime folder can make a model count as installed.
// path_guard is built with the fixture, before SetUp overwrites PATH.
class Models : public local_store::testing::StoreTest {
protected:
    fs::path models_dir() const { return data_dir() / "local-asr-models"; }
    // Statuses are keyed by model id alone, without the provider; a repeated id would keep only
    // the last status read.
    std::map<std::string, std::string> statuses() {
        std::map<std::string, std::string> out;
        json list = model_status_list(paths());
        for (const json& model : list["models"]) out[model["id"]] = model["status"];
        return out;
    }
    quarn::testing::EnvGuard path_guard{"PATH"};
    // The base SetUp runs before PATH is replaced, so the store fixture is ready first.
    void SetUp() override {
        StoreTest::SetUp();
        ::setenv("PATH", "/nonexistent", 1);  // no whisper-cli of the machine counts here
    }
    // Writes one-byte placeholders for the four tool names into the runtime folder of the current
    // version tag. owner_all gives the owner read, write and execute, so an executable check can
    // pass; the contents are never run here.
    void install_runtime() {
        fs::path runtime = stt::runtime_dir(paths(), stt::runtime_version_tag());
        for (const char* name : {"whisper-cli", "vibeasr", "ffmpeg", "ffprobe"}) {
            write_bytes(runtime / name, "x");
            fs::permissions(runtime / name, fs::perms::owner_all);
        }
    }

    // delete_local_model is handed this state, and its model_download flag is what blocks deletion
    // in the refusal test.
    shell::AppState state;
};

// The catalogue order is fixed, and the status list follows it by index later on. Every download
// file needs an https URL ending in "/" plus its file name, and a 64-character SHA-256 hex digest.
TEST_F(Models, CatalogueHoldsElevenEntriesInOrder) {
    std::vector<std::string> ids;
    for (const ModelSpec& spec : model_catalogue()) ids.push_back(spec.provider + "/" + spec.model_id);
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "funasr/funasr-paraformer", "qwen3/qwen3-asr-1.7b-8bit", "qwen3/qwen3-asr-0.6b-4bit",
                       "moss/moss-transcribe-8bit", "whisper/small-q5_1", "whisper/medium-q5_0",
                       "whisper/large-v3-turbo-q5_0", "vibeasr/vibeasr-bitnet-1.5b", "mlx/whisper-large-v3-turbo",
                       "whisperx/whisperx-latest", "sherpa/3dspeaker-campplus"}));
    for (const ModelSpec& spec : model_catalogue()) {
        for (const ModelFileSpec& file : model_download_files(spec)) {
            EXPECT_TRUE(file.url.starts_with("https://")) << file.url;
            EXPECT_TRUE(file.url.ends_with("/" + file.name)) << file.url;
            EXPECT_EQ(file.sha256.size(), 64u);
        }
    }
}

// Lookup is exact: a different case or a trailing blank fails. An unknown provider/model fails
// too, and the error repeats both parts verbatim after the fixed prefix.
TEST_F(Models, LookupIsExact) {
    EXPECT_TRUE(model_catalogue_lookup("whisper", "small-q5_1"));
    for (auto [provider, model] : {std::pair{"Whisper", "small-q5_1"}, std::pair{"whisper", "small-q5_1 "},
                                   std::pair{"sherpa", "other"}}) {
        auto found = model_catalogue_lookup(provider, model);
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), std::string("未知的 STT 模型：") + provider + "/" + model);
    }
}

// Sizes are in bytes, as listed in the catalogue.
TEST_F(Models, FilesToFetch) {
    auto files_of = [](const char* provider, const char* model) {
        std::vector<std::pair<std::string, std::uint64_t>> out;
        for (const auto& file : model_download_files(**model_catalogue_lookup(provider, model)))
            out.emplace_back(file.name, file.size_bytes);
        return out;
    };
    using Files = std::vector<std::pair<std::string, std::uint64_t>>;
    EXPECT_EQ(files_of("whisper", "medium-q5_0"), (Files{{"ggml-medium-q5_0.bin", 539212467}}));
    EXPECT_EQ(files_of("vibeasr", "vibeasr-bitnet-1.5b"),
              (Files{{"vibeasr-vae-encoder-i8_s.gguf", 703080064}, {"vibeasr-lm-i2_s-embed-q6_k.gguf", 992877600}}));
    EXPECT_EQ(files_of("sherpa", "3dspeaker-campplus"),
              (Files{{"3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx", 28281138}}));
    // FunASR lists no download files. model_file_name gives nothing for a whisper model outside
    // the catalogue, yet sherpa answers with its single file name for any model string.
    EXPECT_EQ(files_of("funasr", "funasr-paraformer"), Files{});
    EXPECT_EQ(model_file_name("whisper", "tiny"), std::nullopt);
    EXPECT_EQ(model_file_name("sherpa", "anything"), "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx");
}

// Listing a fresh install marks all eleven as not_installed and leaves eleven empty folders.
// FunASR's modelDir is the provider folder itself, not provider/model. A provider folder with
// model subfolders is not empty, so it is not counted.
TEST_F(Models, AFreshInstallationHasNothingInstalledAndElevenEmptyFolders) {
    json list = model_status_list(paths());
    ASSERT_EQ(list["models"].size(), 11u);
    for (const json& model : list["models"]) EXPECT_EQ(model["status"], "not_installed") << model["id"];
    json first = list["models"][0];
    EXPECT_EQ(first, json({{"id", "funasr-paraformer"},
                           {"label", "FunASR SeACo-Paraformer（本地·中文·带标点与说话人分离，~2.1 GiB）"},
                           {"modelDir", (models_dir() / "funasr").string()},
                           {"provider", "funasr"},
                           {"sizeBytes", 2218608047u},
                           {"status", "not_installed"}}));
    // Entry 7 is vibeasr, whose size is the sum of its two files: 703080064 + 992877600 =
    // 1695957664. FunASR, by contrast, reports 2218608047 with no download files.
    EXPECT_EQ(list["models"][7]["sizeBytes"], 1695957664u);
    std::size_t folders = 0;
    for (const auto& entry : fs::recursive_directory_iterator(models_dir()))
        if (entry.is_directory() && fs::is_empty(entry.path())) ++folders;
    EXPECT_EQ(folders, 11u);
}

// What counts as installed varies by model. qwen3 needs ".ready" beside its weights. A ".ready"
// marker alone is enough for moss and for funasr, whose marker sits in the provider folder. Sherpa
// needs its named file, even an empty one. Whisper needs its model file plus whisper-cli, and
// whisperx needs ".ready" plus the runtime.
TEST_F(Models, InstalledFromWhatIsOnDisk) {
    write_bytes(models_dir() / "qwen3" / "qwen3-asr-1.7b-8bit" / "weights.safetensors", "w");
    write_bytes(models_dir() / "moss" / "moss-transcribe-8bit" / ".ready", "");
    write_bytes(models_dir() / "funasr" / ".ready", "");
    write_bytes(models_dir() / "sherpa" / "3dspeaker-campplus" / "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",
                "");
    write_bytes(models_dir() / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin", "");
    write_bytes(models_dir() / "vibeasr" / "vibeasr-bitnet-1.5b" / "vibeasr-vae-encoder-i8_s.gguf", "e");
    write_bytes(models_dir() / "whisperx" / "whisperx-latest" / ".ready", "");

    auto status = statuses();
    EXPECT_EQ(status["qwen3-asr-1.7b-8bit"], "not_installed") << "files without .ready";
    EXPECT_EQ(status["moss-transcribe-8bit"], "installed");
    EXPECT_EQ(status["funasr-paraformer"], "installed");
    EXPECT_EQ(status["3dspeaker-campplus"], "installed") << "sizes play no part";
    EXPECT_EQ(status["small-q5_1"], "not_installed") << "needs whisper-cli";
    EXPECT_EQ(status["whisperx-latest"], "not_installed") << "needs the runtime";

    // Installing the runtime makes whisper and whisperx count. Vibeasr still needs its second gguf
    // file, as the next step shows.
    install_runtime();
    status = statuses();
    EXPECT_EQ(status["small-q5_1"], "installed");
    EXPECT_EQ(status["whisperx-latest"], "installed");
    EXPECT_EQ(status["vibeasr-bitnet-1.5b"], "not_installed") << "one of two files";
    write_bytes(models_dir() / "vibeasr" / "vibeasr-bitnet-1.5b" / "vibeasr-lm-i2_s-embed-q6_k.gguf", "l");
    EXPECT_TRUE(is_model_installed(paths(), "vibeasr", "vibeasr-bitnet-1.5b"));
    // An id outside the catalogue is never installed, even for a known provider.
    EXPECT_FALSE(is_model_installed(paths(), "vibeasr", "other"));
}

// Deleting empties the model's folder (here funasr's provider folder) but keeps the folder itself,
// then answers with a fresh status list. Deleting a model that was never installed still succeeds.
TEST_F(Models, DeletingRemovesTheFolderAndAnswersTheList) {
    write_bytes(models_dir() / "funasr" / ".ready", "");
    write_bytes(models_dir() / "funasr" / "sub" / "model.pt", "m");
    auto list = delete_local_model(paths(), state, "funasr", "funasr-paraformer");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)["models"][0]["status"], "not_installed");
    EXPECT_TRUE(fs::is_empty(models_dir() / "funasr"));

    auto never_installed = delete_local_model(paths(), state, "whisper", "small-q5_1");
    ASSERT_TRUE(never_installed) << never_installed.error();
    EXPECT_EQ((*never_installed)["models"].size(), 11u);
}

// While model_download is true, deletion is refused and the model's files stay. Names that climb
// out with ".." fail catalogue lookup with the unknown-model error before any folder is touched,
// so the files outside stay too.
TEST_F(Models, DeletingRefusesWhileDownloadingAndOutsideTheCatalogue) {
    write_bytes(models_dir() / "moss" / "moss-transcribe-8bit" / ".ready", "");
    state.model_download = true;
    EXPECT_EQ(delete_local_model(paths(), state, "moss", "moss-transcribe-8bit").error(),
              "Cannot delete while a model is downloading");
    EXPECT_TRUE(fs::exists(models_dir() / "moss" / "moss-transcribe-8bit" / ".ready"));
    state.model_download = false;

    write_bytes(data_dir() / "keep" / "file", "k");
    for (auto [provider, model] : {std::pair{"..", "keep"}, std::pair{"moss", ".."}, std::pair{"../..", "keep"},
                                   std::pair{"moss", "x/../../../keep"}}) {
        auto refused = delete_local_model(paths(), state, provider, model);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), std::string("未知的 STT 模型：") + provider + "/" + model);
    }
    EXPECT_TRUE(fs::exists(data_dir() / "keep" / "file"));
    EXPECT_TRUE(fs::exists(models_dir() / "moss" / "moss-transcribe-8bit" / ".ready"));
}

// A provider or model of "..", ".", "" or one containing "/" yields no folder. FunASR ignores the
// model argument entirely, so "../anything" still maps to the provider folder. An unknown provider
// is not checked against the catalogue and still maps to provider/model.
TEST_F(Models, FolderNamesThatLeaveTheModelsFolderAreRefused) {
    for (auto [provider, model] : {std::pair{"..", "x"}, std::pair{"a", ".."}, std::pair{"a/b", "c"},
                                   std::pair{"a", ""}, std::pair{"", "b"}, std::pair{"a", "."}}) {
        EXPECT_FALSE(local_model_dir(paths(), provider, model)) << provider << " " << model;
    }
    EXPECT_EQ(local_model_dir(paths(), "funasr", "../anything"), models_dir() / "funasr");
    EXPECT_EQ(local_model_dir(paths(), "other", "m"), models_dir() / "other" / "m");
}

}  // namespace
}  // namespace quarn::local_transcription
