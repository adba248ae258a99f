// The whisper engine: the whisper.cpp sidecar on the audio converted to 16 kHz mono WAV, its JSON
// segments read back, then one speaker for all or speakers grouped by voice.

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "logging/logging.h"
#include "platform/child_process.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

// The input is converted at this rate, and sidecar_run_options uses the same rate for the time
// limit.
constexpr unsigned kWhisperRate = 16000;
// These are the only codes whisper_language returns besides "auto".
constexpr std::array<std::string_view, 14> kWhisperLanguages = {"zh", "en", "ja", "de", "ko", "ru", "es",
                                                                "fr", "pt", "it", "pl", "tr", "nl", "fa"};

// A value outside the three cases falls through the switch to the large turbo file.
std::string_view model_file_name(WhisperModel model) {
    switch (model) {
        case WhisperModel::small_q5_1: return "ggml-small-q5_1.bin";
        case WhisperModel::medium_q5_0: return "ggml-medium-q5_0.bin";
        case WhisperModel::large_v3_turbo_q5_0: return "ggml-large-v3-turbo-q5_0.bin";
    }
    return "ggml-large-v3-turbo-q5_0.bin";
}

// Only ASCII A–Z are folded; every other byte, UTF-8 included, must match exactly.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return a.size() == b.size() && std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// Prior context comes first, then the hotwords, joined by one space. For example, context "  a b "
// and hotwords "x" give "a b x". The final trim also drops white space that the hotword text ends
// with.
std::string prompt_of(const SttRequest& request) {
    std::string prompt;
    if (request.prior_context) prompt = core::trim_white_space(*request.prior_context);
    if (!request.hotword_text.empty()) {
        if (!prompt.empty()) prompt += ' ';
        prompt += request.hotword_text;
    }
    return std::string(core::trim_white_space(prompt));
}

// The language the sidecar detected, for the log.
std::string detected_language(const Json& output) {
    // Any missing or wrongly typed level yields "?", so the log line is written whatever shape the
    // output has.
    if (!output.is_object()) return "?";
    auto result = output.find("result");
    if (result == output.end() || !result->is_object()) return "?";
    auto language = result->find("language");
    return language != result->end() && language->is_string() ? language->get<std::string>() : "?";
}

class WhisperEngine final : public SttEngine {
public:
    std::string_view name() const override { return "whisper"; }

    Result<SttOutput> transcribe(const platform::Paths& paths, const SttRequest& request) const override {
        const auto* config = std::get_if<WhisperProviderConfig>(&request.provider_config);
        if (config == nullptr) return fail("Whisper 适配器收到非 Whisper 配置");
        fs::path model = request.model_dir / model_file_name(config->model);
        std::error_code error;
        if (!fs::exists(model, error)) return fail(fmt::format("Whisper 模型缺失：{}", model.string()));
        // When diarization is asked for, a missing speaker model fails before any conversion, and
        // a lookup error fails through TRY.
        if (config->campp_diarization && !TRY(speaker_model_installed(request)))
            return fail("声纹模型未安装，请在设置中下载 3D-Speaker 声纹模型");
        fs::path whisper = TRY(resolve_sidecar(paths, "whisper"));
        RunDirGuard run(TRY(create_run_dir()));
        fs::path wav = run.path() / "input.wav";
        TRY(convert_to_pcm_wav(paths, request.audio_path, wav, kWhisperRate, request.stop));

        std::string language = whisper_language(request.language);
        std::string threads = thread_count();
        // -oj asks for JSON and -of sets its base name, so the file read back is
        // whisper-output.json in the run folder.
        std::vector<std::string> args = {"-m",  model.string(), "-f", wav.string(),    "-oj", "-of",
                                         (run.path() / "whisper-output").string(), "-l", language, "-t", threads};
        if (std::string prompt = prompt_of(request); !prompt.empty()) {
            args.emplace_back("--prompt");
            args.push_back(std::move(prompt));
        }
        // This overwrites the error left by exists, and a size that cannot be read is logged and
        // limited as 0 bytes.
        auto wav_bytes = fs::file_size(wav, error);
        if (error) wav_bytes = 0;
        // Only well-formed UTF-8 reaches the log, with "?" in its place otherwise.
        auto model_name = bytes_as_utf8(model.filename().string()).value_or("?");
        logging::info("stt", "[stt] whisper 启动：lang={} threads={} model={} wav={} bytes", language, threads,
                      model_name, wav_bytes);

        auto options = sidecar_run_options(wav_bytes, kWhisperRate, request.stop);
        // Standard output is discarded because the segments are read from the JSON file.
        options.out.mode = platform::OutputHandling::Mode::discard;
        auto ran = platform::run_child({.program = whisper.string(), .args = std::move(args)}, options);
        if (!ran) return fail(fmt::format("无法启动 Whisper：{}", ran.error()));
        if (auto why = interruption_reason(ran->ended)) return fail(fmt::format("Whisper 转写失败：{}", *why));
        if (!ran->exit.success()) return fail(fmt::format("Whisper 转写失败：{}", sidecar_error_reason(ran->err)));

        fs::path output = run.path() / "whisper-output.json";
        // The fallback name is the WAV's file name with .json appended.
        if (!fs::exists(output, error)) output = run.path() / "input.wav.json";
        // There are three outcomes: a read error, no file at all (taken as no speech), or the
        // file's text.
        auto text = local_store::read_file_if_exists(output);
        if (!text) return fail(fmt::format("无法读取 Whisper 输出（{}）：{}", output.string(), text.error()));
        if (!*text)
            return fail(fmt::format("Whisper 未生成转写结果（期望 {}），音频可能没有可识别的语音", output.string()));
        Json parsed = TRY(json::parse(**text));
        std::vector<Json> segments = whisper_segments(parsed);
        if (segments.empty()) return fail("Whisper 未识别到语音，请确认音频不是静音");
        logging::info("stt", "[stt] whisper 输出：{} 段，检测语言 {}", segments.size(), detected_language(parsed));

        // The model is asked again here, and an error now is returned. Without diarization or
        // without the model, every segment gets speaker 1.
        if (!config->campp_diarization || !TRY(speaker_model_installed(request)))
            assign_single_speaker(segments);
        else
            TRY(diarize_segments(request.speaker_embedder, request.audio_path, segments, request.expected_speakers,
                                 request.stop));
        SttOutput result;
        // Segment texts are joined with no separator.
        for (const Json& segment : segments) result.text += segment["text"].get<std::string>();
        result.segments = std::move(segments);
        return result;
    }

private:
    // No embedder is treated as no model, which gives false rather than an error.
    static Result<bool> speaker_model_installed(const SttRequest& request) {
        if (request.speaker_embedder == nullptr) return false;
        return request.speaker_embedder->model_installed();
    }
};

}  // namespace

std::string whisper_language(const std::optional<std::string>& language) {
    // Examples: " zh_CN " gives "zh", "EN-us" gives "en", "yue" gives "auto", and an absent
    // language gives "auto".
    if (!language) return "auto";
    std::string_view text = core::trim_white_space(*language);
    std::string_view base = text.substr(0, text.find_first_of("_-"));
    for (std::string_view code : kWhisperLanguages)
        if (ascii_equal_ignoring_case(base, code)) return std::string(code);
    return "auto";
}

std::vector<Json> whisper_segments(const Json& output) {
    const Json* array = nullptr;
    // The first of these keys holding an array wins, in this order; output that is not an object
    // yields no segments.
    for (const char* key : {"transcription", "segments", "result"}) {
        if (!output.is_object()) break;
        auto found = output.find(key);
        if (found != output.end() && found->is_array()) {
            array = &*found;
            break;
        }
    }
    std::vector<Json> segments;
    if (array == nullptr) return segments;
    // Ids come from the index in the source array, so a dropped element leaves a gap: if element 1
    // has no text, the ids are seg-1, seg-3.
    for (std::size_t position = 0; position < array->size(); ++position)
        if (auto segment = normalize_segment(position, (*array)[position])) segments.push_back(std::move(*segment));
    return segments;
}

// A function-local static is built on the first call and shared by every caller.
const SttEngine& whisper_engine() {
    static const WhisperEngine engine;
    return engine;
}

}  // namespace quarn::stt
