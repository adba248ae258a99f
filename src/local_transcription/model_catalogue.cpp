// The fixed catalogue of offline models and the files each one is fetched as.

#include <fmt/format.h>

#include "local_transcription/download_hosts.h"
#include "local_transcription/models.h"

namespace quarn::local_transcription {
namespace {

// Both the speaker model's download address and model_file_name use this name. The file that is
// saved and the file the install check looks for therefore have the same name.
constexpr std::string_view kSpeakerModelFile = "3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx";

// The host constants come from download_hosts.h, and the path is appended after a single slash.
std::string hub_url(std::string_view path) { return fmt::format("https://{}/{}", kModelHubHost, path); }
std::string github_url(std::string_view path) { return fmt::format("https://{}/{}", kGithubHost, path); }

// For example, "small-q5_1" gives <repository>/resolve/main/ggml-small-q5_1.bin. model_file_name
// builds the same ggml-<id>.bin name for the saved file.
std::string whisper_url(std::string_view model_id) {
    return hub_url(fmt::format("{}/resolve/main/ggml-{}.bin", kWhisperGgmlRepository, model_id));
}

// Installed by the engine's own download script, which leaves `.ready` behind.
ModelSpec scripted(std::string provider, std::string model_id, std::string label, std::uint64_t size) {
    // The url, digest and files are left empty, so model_download_files yields nothing and the
    // install check looks for ".ready". The size only feeds the space check and the poller's
    // total.
    return {std::move(provider), std::move(model_id), std::move(label), {}, {}, {}, size};
}

ModelSpec whisper(std::string model_id, std::string label, std::string_view sha256, std::uint64_t size) {
    std::string url = whisper_url(model_id);
    // A single-file whisper entry. Its url and digest are set and its file list is empty, so
    // model_download_files builds one file entry from them.
    return {"whisper", std::move(model_id), std::move(label), std::move(url), std::string(sha256), {}, size};
}

std::vector<ModelSpec> build_catalogue() {
    // The shared path prefix ends in a slash because each file name is appended directly after it.
    constexpr std::string_view vibevoice = "microsoft/VibeVoice-ASR-BitNet/resolve/main/";
    // Each entry gives the file name, address, digest and exact byte size. The size also caps how
    // many bytes a download of that file may bring.
    std::vector<ModelFileSpec> vibevoice_files = {
        {"vibeasr-vae-encoder-i8_s.gguf", hub_url(fmt::format("{}vibeasr-vae-encoder-i8_s.gguf", vibevoice)),
         std::string(kSha256VibeasrEncoder), 703080064},
        {"vibeasr-lm-i2_s-embed-q6_k.gguf", hub_url(fmt::format("{}vibeasr-lm-i2_s-embed-q6_k.gguf", vibevoice)),
         std::string(kSha256VibeasrLm), 992877600},
    };
    // The order of these entries is the order of the status list and the order lookups search.
    std::vector<ModelSpec> catalogue;
    catalogue.push_back(scripted("funasr", "funasr-paraformer",
                                 "FunASR SeACo-Paraformer（本地·中文·带标点与说话人分离，~2.1 GiB）", 2218608047));
    catalogue.push_back(scripted("qwen3", "qwen3-asr-1.7b-8bit",
                                 "Qwen3-ASR 1.7B（本地·Apple Silicon MLX 8-bit，推荐，~2 GiB）", 2147483648));
    catalogue.push_back(scripted("qwen3", "qwen3-asr-0.6b-4bit",
                                 "Qwen3-ASR 0.6B（本地·Apple Silicon MLX 4-bit，极速，~0.6 GiB）", 644245094));
    catalogue.push_back(
        scripted("moss", "moss-transcribe-8bit",
                 "MOSS-Transcribe-Diarize 0.9B（本地·说话人分离·时间戳，Apple Silicon MLX 8-bit，~1.1 GiB）",
                 1181116006));
    catalogue.push_back(whisper("small-q5_1", "Whisper small (q5_1, ~190 MB)", kSha256WhisperSmall, 190085487));
    catalogue.push_back(whisper("medium-q5_0", "Whisper medium (q5_0, ~539 MB)", kSha256WhisperMedium, 539212467));
    catalogue.push_back(whisper("large-v3-turbo-q5_0", "Whisper large-v3-turbo (q5_0, ~574 MB)",
                                kSha256WhisperLargeV3Turbo, 574041195));
    // The only multi-file entry: url and digest are empty and the files are listed. Its status
    // size is the sum of the files' sizes, not the size given here.
    catalogue.push_back({"vibeasr", "vibeasr-bitnet-1.5b",
                         "VibeVoice-ASR-BitNet 1.5B（本地·CPU，中英法等 7 语种，~1.6 GiB）", {}, {},
                         std::move(vibevoice_files), 1695957664});
    catalogue.push_back(scripted("mlx", "whisper-large-v3-turbo",
                                 "MLX-Whisper large-v3-turbo（本地·Apple Silicon，~1.5 GiB）", 1610612736));
    catalogue.push_back(scripted("whisperx", "whisperx-latest",
                                 "WhisperX large-v3（本地·CPU，转写 + 词级对齐，~3 GiB）", 3221225472));
    // The speaker model is a single file fetched from the GitHub host. The sherpa branch of
    // model_file_name gives it its fixed name.
    catalogue.push_back({"sherpa", "3dspeaker-campplus",
                         "3D-Speaker CAM++ 声纹模型（sherpa-onnx·本地说话人识别，~28 MB）",
                         github_url(fmt::format("k2-fsa/sherpa-onnx/releases/download/speaker-recongition-models/{}",
                                                kSpeakerModelFile)),
                         std::string(kSha256SpeakerCampplus),
                         {},
                         28281138});
    return catalogue;
}

}  // namespace

const std::vector<ModelSpec>& model_catalogue() {
    // The catalogue is built once, on first use; a function-local static is initialised
    // thread-safely. It is returned by reference, so pointers handed out by lookups stay valid for
    // the whole process.
    static const std::vector<ModelSpec> catalogue = build_catalogue();
    return catalogue;
}

// A linear search on provider and model id together. A pair not in the catalogue is an error
// naming both.
Result<const ModelSpec*> model_catalogue_lookup(std::string_view provider, std::string_view model_id) {
    for (const ModelSpec& spec : model_catalogue())
        if (spec.provider == provider && spec.model_id == model_id) return &spec;
    return fail(fmt::format("未知的 STT 模型：{}/{}", provider, model_id));
}

// Only the sherpa model and the three whisper ids have a fixed file name; everything else gives
// nullopt.
std::optional<std::string> model_file_name(std::string_view provider, std::string_view model_id) {
    if (provider == "sherpa") return std::string(kSpeakerModelFile);
    if (provider == "whisper" &&
        (model_id == "small-q5_1" || model_id == "medium-q5_0" || model_id == "large-v3-turbo-q5_0"))
        return fmt::format("ggml-{}.bin", model_id);
    return std::nullopt;
}

// A listed file set wins. Otherwise a url gives one file, named by model_file_name or else by the
// model id. No url means a script-installed model and an empty list.
std::vector<ModelFileSpec> model_download_files(const ModelSpec& spec) {
    if (!spec.files.empty()) return spec.files;
    if (spec.url.empty()) return {};
    std::string name = model_file_name(spec.provider, spec.model_id).value_or(spec.model_id);
    return {{std::move(name), spec.url, spec.sha256, spec.size_bytes}};
}

}  // namespace quarn::local_transcription
