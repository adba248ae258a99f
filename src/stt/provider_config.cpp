// ProviderConfig and TranscribeConfig: their accessors and their written forms.

#include <nlohmann/json.hpp>

#include "stt/provider_config.h"

namespace quarn::stt {
namespace {

// Builds the members of one ProviderConfig in declared order into any JSON object type.
template <typename Object>
struct MemberWriter {
    // Refers to the caller's object, so every write below lands in the object that provider_object
    // returns.
    Object& out;

    // An unset optional writes nothing, so the key is left out rather than written as null; a set
    // value is written as a JSON string.
    void text(const char* key, const std::optional<std::string>& value) {
        if (value) out[key] = *value;
    }
    void count(const char* key, const std::optional<std::uint64_t>& value) {
        if (value) out[key] = *value;
    }

    // Each overload writes one variant's members in the order the struct declares them.
    void operator()(const FunasrProviderConfig& c) {
        count("expected_speakers", c.expected_speakers);
        text("hotword_package_id", c.hotword_package_id);
    }
    void operator()(const WhisperProviderConfig& c) {
        // The enum is written by name, and campp_diarization is written even when false, so these
        // two keys appear in every whisper object; e.g. defaults give "model":
        // "large-v3-turbo-q5_0", "campp_diarization": false.
        out["model"] = std::string(whisper_model_name(c.model));
        out["campp_diarization"] = c.campp_diarization;
        count("expected_speakers", c.expected_speakers);
        text("hotword_package_id", c.hotword_package_id);
    }
    void operator()(const VibeVoiceProviderConfig& c) { text("hotword_package_id", c.hotword_package_id); }
    // Matches only configurations whose model is an optional: mlx, qwen3 and moss. Whisper's enum
    // model has no has_value, and funasr, vibeasr and whisperx have no model, so they fail the
    // constraint and use their own overloads.
    template <typename ModelConfig>
        requires requires(ModelConfig c) { c.model.has_value(); }
    void operator()(const ModelConfig& c) {
        text("model", c.model);
        text("hotword_package_id", c.hotword_package_id);
    }
    void operator()(const WhisperXProviderConfig& c) {
        count("expected_speakers", c.expected_speakers);
        text("hotword_package_id", c.hotword_package_id);
    }
};

template <typename Object>
Object provider_object(const ProviderConfig& config) {
    // "provider" is inserted before the payload, so it comes first in an ordered_json; a plain
    // Json object sorts its keys instead.
    Object out = Object::object();
    out["provider"] = std::string(provider_key(config));
    // Dispatches on the active alternative, so only that engine's fields are written after the
    // tag.
    std::visit(MemberWriter<Object>{out}, config);
    return out;
}

template <typename Object>
Object transcribe_object(const TranscribeConfig& config) {
    Object out = Object::object();
    // "default" is omitted when unset, while "per_language" is written even when empty, as {};
    // std::map iteration puts the language keys in ascending order.
    if (config.default_config) out["default"] = provider_object<Object>(*config.default_config);
    Object languages = Object::object();
    for (const auto& [language, entry] : config.per_language) languages[language] = provider_object<Object>(entry);
    out["per_language"] = std::move(languages);
    return out;
}

}  // namespace

// The last case breaks to the final return, so large_v3_turbo_q5_0, and any value not matched by
// the first two cases, yields the large model's name.
std::string_view whisper_model_name(WhisperModel model) {
    switch (model) {
        case WhisperModel::small_q5_1:
            return "small-q5_1";
        case WhisperModel::medium_q5_0:
            return "medium-q5_0";
        case WhisperModel::large_v3_turbo_q5_0:
            break;
    }
    return "large-v3-turbo-q5_0";
}

// Relies on kProviderKeys listing the keys in variant order; e.g. a Qwen3ProviderConfig has index
// 4 and gives "qwen3".
std::string_view provider_key(const ProviderConfig& config) { return kProviderKeys[config.index()]; }

// Whisper answers with its enum's name, qwen3 and moss with their model when set, and funasr,
// vibeasr, mlx and whisperx with fixed names; mlx's answer ignores its own model field.
std::string default_model_id(const ProviderConfig& config) {
    struct {
        std::string operator()(const FunasrProviderConfig&) const { return "funasr-paraformer"; }
        std::string operator()(const WhisperProviderConfig& c) const { return std::string(whisper_model_name(c.model)); }
        std::string operator()(const VibeVoiceProviderConfig&) const { return "vibeasr-bitnet-1.5b"; }
        std::string operator()(const MlxProviderConfig&) const { return "whisper-large-v3-turbo"; }
        std::string operator()(const Qwen3ProviderConfig& c) const { return c.model.value_or("qwen3-asr-1.7b-8bit"); }
        std::string operator()(const MossProviderConfig& c) const { return c.model.value_or("moss-transcribe-8bit"); }
        std::string operator()(const WhisperXProviderConfig&) const { return "whisperx-latest"; }
    } model;
    return std::visit(model, config);
}

// The reference points into the variant, so it stays valid only while config lives and keeps the
// same alternative.
const std::optional<std::string>& hotword_package_id(const ProviderConfig& config) {
    return std::visit([](const auto& c) -> const std::optional<std::string>& { return c.hotword_package_id; }, config);
}

// Lets callers set or clear the hotword package in place without knowing which engine is active.
std::optional<std::string>& hotword_package_id(ProviderConfig& config) {
    return std::visit([](auto& c) -> std::optional<std::string>& { return c.hotword_package_id; }, config);
}

std::optional<std::uint64_t>* expected_speakers(ProviderConfig& config) {
    return std::visit(
        [](auto& c) -> std::optional<std::uint64_t>* {
            // The check is made at compile time per alternative: funasr, whisper and whisperx give
            // a pointer into config, while vibeasr, mlx, qwen3 and moss give nullptr.
            if constexpr (requires { c.expected_speakers; })
                return &c.expected_speakers;
            else
                return nullptr;
        },
        config);
}

std::string transcribe_config_text(const TranscribeConfig& config, TextForm form) {
    // Texts read from JSON are valid UTF-8; replacing keeps writing total all the same.
    return transcribe_object<nlohmann::ordered_json>(config).dump(form == TextForm::indented ? 2 : -1, ' ', false,
                                                                  nlohmann::ordered_json::error_handler_t::replace);
}

// Json keeps keys sorted, so here "provider" lands among the payload keys by name, not first.
Json provider_config_json(const ProviderConfig& config) { return provider_object<Json>(config); }

// ordered_json keeps insertion order, so the keys match transcribe_config_text's order.
nlohmann::ordered_json transcribe_config_json(const TranscribeConfig& config) {
    return transcribe_object<nlohmann::ordered_json>(config);
}

}  // namespace quarn::stt
