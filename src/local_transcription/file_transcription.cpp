// One audio file of a record through its offline engine: model check, hotwords, the engine, the
// hotword replacements, speakers named from voiceprints, and the file's duration.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "local_transcription/hotwords.h"
#include "local_transcription/models.h"
#include "local_transcription/transcription_jobs.h"
#include "local_transcription/voiceprints.h"
#include "stt/stt.h"

namespace quarn::local_transcription {
namespace {

// Answers a pointer into the object for the key. A value that is not an object, or an object
// without the key, gives null, so callers check one pointer instead of type and presence.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A member that is present but not a string counts as absent. A stored number or null never
// reaches the request as text.
std::optional<std::string> text_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// A language of only white space counts as absent, so "  " gives nullopt and the engine gets no
// language rather than an empty one.
std::optional<std::string> trimmed_language(const Json& object) {
    auto language = text_member(object, "language");
    if (!language) return std::nullopt;
    std::string_view trimmed = core::trim_white_space(*language);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}


// The whole text and every segment text go through this one path. Both they and each term in
// apply_hotword_replacements pass through collapse_text_value, so text and terms are compared in
// the same collapsed form.
std::string cleaned(const Json* text, const std::vector<Json>& terms) {
    return apply_hotword_replacements(collapse_text_value(text), terms);
}

}  // namespace

Result<FileTranscription> transcribe_audio_file(const platform::Paths& paths, const Json& record,
                                                const std::string& audio_path, std::stop_token stop) {
    // A record without a readable providerConfig fails here, before any model or hotword work.
    const Json* stored_config = member(record, "providerConfig");
    if (!stored_config || stored_config->is_null()) return fail("本地转写缺少引擎配置");
    auto config = stt::read_provider_config(*stored_config);
    if (!config) return fail("本地转写缺少引擎配置");
    const std::string engine(stt::provider_key(*config));
    // A modelId that is missing or not a string falls back to the engine's default model id.
    const std::string model_id = text_member(record, "modelId").value_or(stt::default_model_id(*config));

    // The install check comes first, so local_model_dir, which creates the folder, only runs for a
    // model that is already installed.
    if (!is_model_installed(paths, engine, model_id)) {
        if (engine == "qwen3") return fail("Qwen3-ASR 模型未安装，请先在设置中下载");
        // The engine's own program missing says what to install rather than "not installed".
        if (engine == "whisper" || engine == "vibeasr")
            if (auto program = stt::resolve_sidecar(paths, engine); !program) return fail(std::move(program.error()));
        return fail(fmt::format("STT 模型未安装：{}/{}", engine, model_id));
    }
    fs::path model_dir = TRY(local_model_dir(paths, engine, model_id));
    // A missing, unknown or disabled package gives no terms. The hint text is then empty and no
    // replacements run.
    std::vector<Json> terms = TRY(load_hotword_terms(paths, stt::hotword_package_id(*config)));

    // The engine gets the embedder through a raw pointer, and match_voiceprints uses it again. It
    // must outlive both calls.
    SherpaSpeakerEmbedder embedder(paths);
    stt::SttRequest request;
    if (auto* speakers = stt::expected_speakers(*config)) request.expected_speakers = *speakers;
    request.provider_config = *config;
    request.audio_path = audio_path;
    request.model_dir = std::move(model_dir);
    request.hotword_text = build_hotword_text(terms);
    request.prior_context = text_member(record, "priorContext");
    request.language = trimmed_language(record);
    request.stop = stop;
    request.speaker_embedder = &embedder;
    stt::SttOutput output = TRY(stt::engine_for(*config).transcribe(paths, request));

    // The engine's text is wrapped in a Json so it can take the same cleaned() path as the segment
    // texts.
    Json whole_text = output.text;
    FileTranscription result;
    result.text = cleaned(&whole_text, terms);
    // Segments that are not objects stay as they are. An object segment always ends up with a
    // string "text".
    for (Json& segment : output.segments) {
        if (segment.is_object()) segment["text"] = cleaned(member(segment, "text"), terms);
    }
    // Voiceprints are matched after the segment texts are cleaned and before the segments are
    // moved into the result.
    TRY(match_voiceprints(paths, audio_path, output.segments, embedder, stop));
    result.segments = std::move(output.segments);
    result.duration_ms = stt::probe_media_duration_ms(paths, audio_path, stop);
    return result;
}

}  // namespace quarn::local_transcription
