// The FunASR engine: its bridge script in the FunASR environment, whose JSON line becomes the
// transcript with speakers.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "python_bridge/python_bridge.h"
#include "stt/funasr.h"
#include "stt/stt.h"

namespace quarn::stt {

// The script, the audio path and --model-dir always come first; optional flags follow in speaker,
// hotword, prompt order. Example: two expected speakers add "--expected-speakers 2", while 0 or
// none adds nothing.
std::vector<std::string> funasr_arguments(const std::string& script, const SttRequest& request) {
    std::vector<std::string> args = {script, python_bridge::path_argument(request.audio_path), "--model-dir",
                                     core::to_utf8_lossy(request.model_dir.native())};
    if (request.expected_speakers && *request.expected_speakers != 0)
        args.insert(args.end(), {"--expected-speakers", std::to_string(*request.expected_speakers)});
    if (!request.hotword_text.empty()) args.insert(args.end(), {"--hotword", request.hotword_text});
    if (request.prior_context) {
        std::string_view prompt = core::trim_white_space(*request.prior_context);
        // A context of only white space passes no --prompt; otherwise the trimmed text is passed.
        if (!prompt.empty()) args.insert(args.end(), {"--prompt", std::string(prompt)});
    }
    return args;
}

Result<SttOutput> FunasrEngine::transcribe(const platform::Paths& paths, const SttRequest& request) const {
    fs::path script = TRY(python_bridge::bridge_script_path(python_bridge::BridgeScript::funasr));
    auto args = funasr_arguments(core::to_utf8_lossy(script.native()), request);
    python_bridge::RunControl control{
        .stop = request.stop,
        .time_limit = child_time_limit(probe_media_duration_ms(paths, request.audio_path, request.stop))};
    std::string output = TRY(python_bridge::run_funasr_script(paths, args, request.model_dir, control));
    Json answer = TRY(python_bridge::parse_json_output_line(output));
    Json normalized = normalize_funasr_output(answer);
    SttOutput result;
    // A field of the wrong type leaves the SttOutput default in place instead of failing the
    // transcription.
    if (normalized["text"].is_string()) result.text = normalized["text"].get<std::string>();
    if (normalized["segments"].is_array()) result.segments = normalized["segments"].get<std::vector<Json>>();
    return result;
}

}  // namespace quarn::stt
