// The VibeVoice engine: the vibeasr sidecar, asked first whether it speaks the line protocol used
// here, then handed the path of the audio converted to 24 kHz mono WAV on its standard input; the
// transcript comes back on standard output as one untimed segment.

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "platform/child_process.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

using namespace std::chrono_literals;

// The WAV is converted at this rate, and sidecar_run_options takes the same rate with the WAV's
// size to set the child's time limit.
constexpr unsigned kVibeVoiceRate = 24000;
// Both model files must sit directly in the request's model folder, and transcribe checks them
// before it does anything else.
constexpr std::string_view kEncoderFile = "vibeasr-vae-encoder-i8_s.gguf";
constexpr std::string_view kLanguageModelFile = "vibeasr-lm-i2_s-embed-q6_k.gguf";
// The --help probe has a fixed limit of its own, apart from the audio-scaled limit of the
// transcription.
constexpr auto kHelpTimeLimit = 30s;

// An error from exists, such as no permission, counts as missing, so the message names the full
// path either way.
Result<fs::path> model_file(const fs::path& dir, std::string_view name) {
    fs::path file = dir / name;
    std::error_code error;
    if (!fs::exists(file, error)) return fail(fmt::format("VibeVoice 模型缺失：{}", file.string()));
    return file;
}

// An older sidecar reads one file named with --audio and knows no token stream or markers.
bool single_file_sidecar(const fs::path& program, std::stop_token stop) {
    platform::ChildRunOptions options;
    options.timeout = kHelpTimeLimit;
    options.stop = std::move(stop);
    // The probe shares the request's stop token, so a cancel during it also ends the help child.
    auto help = platform::run_child({.program = program.string(), .args = {"--help"}}, options);
    if (!help) return false;  // the transcription itself will say what is wrong
    std::string text = core::to_utf8_lossy(help->out) + core::to_utf8_lossy(help->err);
    // Both streams are searched, and blank help is not taken as single-file. Only help that
    // mentions --audio and neither newer marker refuses the run.
    return !core::is_blank_text(text) && text.contains("--audio") && !text.contains("token-stream") &&
           !text.contains("---READY---");
}

class VibeVoiceEngine final : public SttEngine {
public:
    std::string_view name() const override { return "vibeasr"; }

    Result<SttOutput> transcribe(const platform::Paths& paths, const SttRequest& request) const override {
        // The model files are checked before the sidecar is resolved, so a missing model is
        // reported even when no runtime is installed.
        fs::path encoder = TRY(model_file(request.model_dir, kEncoderFile));
        fs::path language_model = TRY(model_file(request.model_dir, kLanguageModelFile));
        fs::path vibeasr = TRY(resolve_sidecar(paths, "vibeasr"));
        // Refusing here skips the audio conversion for a sidecar that would not take the path on
        // standard input.
        if (single_file_sidecar(vibeasr, request.stop))
            return fail(
                "离线转写组件与当前引擎不匹配（VibeVoice 组件为单文件模式）。请在设置中删除并重新下载该模型以更新组件，或改用 "
                "Whisper 引擎。");
        // The guard removes the run folder, with its WAV, on every return below.
        RunDirGuard run(TRY(create_run_dir()));
        fs::path wav = run.path() / "input.wav";
        TRY(convert_to_pcm_wav(paths, request.audio_path, wav, kVibeVoiceRate, request.stop));

        std::vector<std::string> args = {"--vae-model",  encoder.string(), "--lm-model", language_model.string(),
                                         "-t",           thread_count(),   "--max-tokens", "16384",
                                         "--greedy",     "--no-token-stream"};
        if (!request.hotword_text.empty()) {
            args.emplace_back("--context");
            args.push_back(request.hotword_text);
        }
        std::error_code error;
        auto wav_bytes = fs::file_size(wav, error);
        // An unreadable size does not fail the run; it goes on with 0 as the size.
        auto options = sidecar_run_options(error ? 0 : wav_bytes, kVibeVoiceRate, request.stop);
        // The path ended by a newline is the single line written to the child's standard input.
        options.input = wav.string() + "\n";
        auto ran = platform::run_child({.program = vibeasr.string(), .args = std::move(args)}, options);
        if (!ran) return fail(fmt::format("无法启动 VibeVoice：{}", ran.error()));
        // An ended child is checked before the exit status, so a stop or timeout reports 已取消 or 超时
        // rather than a stderr reason.
        if (auto why = interruption_reason(ran->ended)) return fail(fmt::format("VibeVoice 运行失败：{}", *why));
        if (!ran->exit.success()) return fail(fmt::format("VibeVoice 转写失败：{}", sidecar_error_reason(ran->err)));

        std::string transcript = vibevoice_transcript(ran->out);
        // Output made only of markers, blank lines and [ERROR] lines leaves the transcript empty
        // and counts as no speech.
        if (transcript.empty()) return fail("VibeVoice 未识别到语音，请确认音频不是静音");
        // No timings come back, so a single 0–0 ms segment carries the whole text under one fixed
        // speaker, with no diarization.
        Json segment = {{"text", transcript}, {"speakerId", "spk-1"}, {"speakerName", "发言人1"},
                        {"startMs", 0},       {"endMs", 0}};
        return SttOutput{.text = std::move(transcript), .segments = {std::move(segment)}};
    }
};

}  // namespace

std::string vibevoice_transcript(std::string_view stdout_bytes) {
    std::string text = core::to_utf8_lossy(stdout_bytes);
    std::string transcript;
    std::string_view rest = text;
    // Example: "---READY---\nHello\n\n[ERROR] x\nworld\n---END---" gives "Hello world".
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = core::trim_white_space(rest.substr(0, end));
        // With no newline left, the remainder is the last line and the loop ends after it.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.empty() || line == "---READY---" || line == "---ACK---" || line == "---END---" ||
            line.starts_with("[ERROR]"))
            continue;
        if (!transcript.empty()) transcript += ' ';
        transcript += line;
    }
    return transcript;
}

// A function-local static is built on the first call and then shared by every caller.
const SttEngine& vibevoice_engine() {
    static const VibeVoiceEngine engine;
    return engine;
}

}  // namespace quarn::stt
