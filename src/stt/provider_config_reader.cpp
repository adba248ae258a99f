// Reading ProviderConfig and TranscribeConfig through the strict JSON reader: objects with the tag
// `provider` anywhere, or arrays of the fields in declared order; the first error ends the read.

#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "stt/provider_config.h"

namespace quarn::stt {
namespace {

constexpr std::array<std::string_view, 3> kWhisperModels = {"small-q5_1", "medium-q5_0", "large-v3-turbo-q5_0"};

// A model name, or a map of one name to a unit; inside a configuration the unit may also be an
// empty object.
Result<void> decode_whisper_model(const json::Value& value, WhisperModel& model) {
    std::optional<std::size_t> index;
    if (value.is_object() && value.size() == 1) {
        TRY(value.each_member([&](const json::Member& member) -> Result<void> {
            if (!member.value().is_object() || member.value().size() != 0) return {};
            const Json name(std::string(member.key()));
            index = TRY(json::decode_variant(json::Value(name), kWhisperModels));
            return {};
        }));
    }
    if (!index) index = TRY(json::decode_variant(value, kWhisperModels));
    model = static_cast<WhisperModel>(*index);
    return {};
}

// The payload fields of each variant in declared order, each reading into the configuration.
struct PayloadFields {
    std::vector<json::Field> operator()(FunasrProviderConfig& c) const {
        return {json::optional("expected_speakers", c.expected_speakers),
                json::optional("hotword_package_id", c.hotword_package_id)};
    }
    std::vector<json::Field> operator()(WhisperProviderConfig& c) const {
        return {{"model", false, [&c](const json::Value& value) { return decode_whisper_model(value, c.model); }},
                json::optional("campp_diarization", c.campp_diarization),
                json::optional("expected_speakers", c.expected_speakers),
                json::optional("hotword_package_id", c.hotword_package_id)};
    }
    std::vector<json::Field> operator()(VibeVoiceProviderConfig& c) const {
        return {json::optional("hotword_package_id", c.hotword_package_id)};
    }
    std::vector<json::Field> operator()(WhisperXProviderConfig& c) const {
        return {json::optional("expected_speakers", c.expected_speakers),
                json::optional("hotword_package_id", c.hotword_package_id)};
    }
    // mlx, qwen3 and moss.
    std::vector<json::Field> operator()(auto& c) const {
        return {json::optional("model", c.model), json::optional("hotword_package_id", c.hotword_package_id)};
    }
};

std::vector<json::Field> payload_fields(ProviderConfig& config) { return std::visit(PayloadFields{}, config); }

ProviderConfig variant_at(std::size_t index) {
    static const std::array<ProviderConfig, 7> kEmpty = {
        FunasrProviderConfig{}, WhisperProviderConfig{}, VibeVoiceProviderConfig{}, MlxProviderConfig{},
        Qwen3ProviderConfig{},  MossProviderConfig{},    WhisperXProviderConfig{}};
    return kEmpty.at(index);
}

Result<ProviderConfig> tagged(const json::Value& tag) {
    if (!tag.scalar().is_string()) return tag.invalid_type("variant identifier");
    return variant_at(TRY(json::decode_variant(tag, kProviderKeys)));
}

// The tag may stand anywhere among the members; the other members are the payload's, and those
// that name no field of the variant are skipped.
Result<ProviderConfig> from_object(const json::Value& value) {
    std::optional<ProviderConfig> config;
    TRY(value.each_member([&](const json::Member& member) -> Result<void> {
        if (member.key() != "provider") return {};
        if (config) return member.duplicate();
        config = TRY(tagged(member.value()));
        return {};
    }));
    if (!config) return value.missing_field("provider");
    std::vector<json::Field> fields = payload_fields(*config);
    std::vector<bool> seen(fields.size(), false);
    TRY(value.each_member([&](const json::Member& member) -> Result<void> {
        auto field = std::ranges::find(fields, member.key(), &json::Field::name);
        if (field == fields.end()) return {};
        auto index = static_cast<std::size_t>(field - fields.begin());
        if (seen[index]) return member.duplicate();
        seen[index] = true;
        return field->read(member.value());
    }));
    return std::move(*config);
}

// The tag first, then the payload's fields by position; missing trailing fields keep defaults.
Result<ProviderConfig> from_array(const json::Value& value) {
    if (value.size() == 0) return value.missing_field("provider");
    ProviderConfig config = TRY(tagged(value.element(0)));
    std::vector<json::Field> fields = payload_fields(config);
    const std::size_t payload = value.size() - 1;
    for (std::size_t i = 0; i < payload && i < fields.size(); ++i) TRY(fields[i].read(value.element(i + 1)));
    if (payload > fields.size())
        return value.invalid_length(payload, fields.size() == 1 ? std::string("1 element in sequence")
                                                                : fmt::format("{} elements in sequence", fields.size()));
    return config;
}

}  // namespace

// Found by the reader through argument-dependent lookup.
Result<void> decode(const json::Value& value, ProviderConfig& config) {
    if (value.is_object()) {
        config = TRY(from_object(value));
    } else if (value.is_array()) {
        config = TRY(from_array(value));
    } else {
        return value.invalid_type("internally tagged enum ProviderConfig");
    }
    return {};
}

Result<void> decode(const json::Value& value, TranscribeConfig& config) {
    return json::decode_struct(value, "TranscribeConfig",
                               {json::optional("default", config.default_config),
                                json::optional("per_language", config.per_language)});
}

Result<ProviderConfig> read_provider_config(const Json& value) { return json::decode_value<ProviderConfig>(value); }

Result<TranscribeConfig> read_transcribe_config(const Json& value) { return json::decode_value<TranscribeConfig>(value); }

Result<TranscribeConfig> parse_transcribe_config(std::string_view text) {
    return json::decode_text<TranscribeConfig>(text);
}

}  // namespace quarn::stt
