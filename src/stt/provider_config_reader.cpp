// Reading ProviderConfig and TranscribeConfig from JSON values: objects with the tag `provider`
// anywhere, or arrays of the fields in declared order; the first error ends the read.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/argument_decoder.h"
#include "stt/provider_config.h"

namespace quarn::stt {
namespace {

using shell::invalid_type_message;
using shell::invalid_value_message;
using shell::missing_field_message;

constexpr std::array<std::string_view, 3> kWhisperModels = {"small-q5_1", "medium-q5_0", "large-v3-turbo-q5_0"};

template <std::size_t N>
std::string unknown_variant(std::string_view found, const std::array<std::string_view, N>& allowed) {
    std::string names;
    for (std::string_view name : allowed) names += fmt::format("{}`{}`", names.empty() ? "" : ", ", name);
    return fmt::format("unknown variant `{}`, expected one of {}", found, names);
}

std::string invalid_length(std::size_t given, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", given, expected);
}

Result<std::optional<std::uint64_t>> read_count(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        // Values built in the program hold non-negative numbers as signed ones.
        auto number = value.get<std::int64_t>();
        if (number < 0) return fail(invalid_value_message(value, "u64"));
        return static_cast<std::uint64_t>(number);
    }
    return fail(invalid_type_message(value, "u64"));
}

Result<std::optional<std::string>> read_text(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return fail(invalid_type_message(value, "a string"));
    return value.get<std::string>();
}

Result<bool> read_flag(const Json& value) {
    if (!value.is_boolean()) return fail(invalid_type_message(value, "a boolean"));
    return value.get<bool>();
}

Result<WhisperModel> whisper_model_named(std::string_view name) {
    for (std::size_t i = 0; i < kWhisperModels.size(); ++i)
        if (kWhisperModels[i] == name) return static_cast<WhisperModel>(i);
    return fail(unknown_variant(name, kWhisperModels));
}

// A name, or a map whose single key is the name and whose value is a unit (null or {}).
Result<WhisperModel> read_whisper_model(const Json& value) {
    if (value.is_string()) return whisper_model_named(value.get_ref<const std::string&>());
    if (!value.is_object()) return fail(invalid_type_message(value, "string or map"));
    if (value.size() != 1) return fail(invalid_value_message(value, "map with a single key"));
    auto model = TRY(whisper_model_named(value.begin().key()));
    const Json& unit = value.begin().value();
    if (!unit.is_null() && !(unit.is_object() && unit.empty())) return fail(invalid_type_message(unit, "unit"));
    return model;
}

// The payload fields of each variant, in declared order, read one by one by position.
struct FieldReader {
    using Read = Result<void>;

    // Declared field names of the variant.
    static std::vector<std::string_view> names(std::size_t variant) {
        switch (variant) {
            case 0:
            case 6:
                return {"expected_speakers", "hotword_package_id"};
            case 1:
                return {"model", "campp_diarization", "expected_speakers", "hotword_package_id"};
            case 2:
                return {"hotword_package_id"};
            default:
                return {"model", "hotword_package_id"};
        }
    }

    static Read read(ProviderConfig& config, std::string_view field, const Json& value) {
        if (field == "hotword_package_id") {
            hotword_package_id(config) = TRY(read_text(value));
            return {};
        }
        if (field == "expected_speakers") {
            *expected_speakers(config) = TRY(read_count(value));
            return {};
        }
        if (auto* whisper = std::get_if<WhisperProviderConfig>(&config)) {
            if (field == "model") whisper->model = TRY(read_whisper_model(value));
            if (field == "campp_diarization") whisper->campp_diarization = TRY(read_flag(value));
            return {};
        }
        // The text model of mlx, qwen3 and moss.
        auto model = TRY(read_text(value));
        std::visit(
            [&](auto& c) {
                if constexpr (requires { c.model.has_value(); }) c.model = model;
            },
            config);
        return {};
    }
};

ProviderConfig empty_variant(std::size_t index) {
    switch (index) {
        case 0:
            return FunasrProviderConfig{};
        case 1:
            return WhisperProviderConfig{};
        case 2:
            return VibeVoiceProviderConfig{};
        case 3:
            return MlxProviderConfig{};
        case 4:
            return Qwen3ProviderConfig{};
        case 5:
            return MossProviderConfig{};
        default:
            return WhisperXProviderConfig{};
    }
}

Result<ProviderConfig> variant_tagged(const Json& tag) {
    if (!tag.is_string()) return fail(invalid_type_message(tag, "variant identifier"));
    const auto& name = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kProviderKeys.size(); ++i)
        if (kProviderKeys[i] == name) return empty_variant(i);
    return fail(unknown_variant(name, kProviderKeys));
}

Result<ProviderConfig> provider_from_object(const Json& object) {
    auto tag = object.find("provider");
    if (tag == object.end()) return fail(missing_field_message("provider"));
    ProviderConfig config = TRY(variant_tagged(*tag));
    auto fields = FieldReader::names(config.index());
    for (const auto& [key, value] : object.items()) {
        if (std::find(fields.begin(), fields.end(), key) == fields.end()) continue;
        TRY(FieldReader::read(config, key, value));
    }
    return config;
}

Result<ProviderConfig> provider_from_array(const Json& array) {
    if (array.empty()) return fail(missing_field_message("provider"));
    ProviderConfig config = TRY(variant_tagged(array[0]));
    auto fields = FieldReader::names(config.index());
    std::size_t payload = array.size() - 1;
    for (std::size_t i = 0; i < payload && i < fields.size(); ++i) TRY(FieldReader::read(config, fields[i], array[i + 1]));
    if (payload > fields.size())
        return fail(invalid_length(payload, fields.size() == 1 ? std::string("1 element in sequence")
                                                               : fmt::format("{} elements in sequence", fields.size())));
    return config;
}

Result<std::optional<ProviderConfig>> read_default(const Json& value) {
    if (value.is_null()) return std::nullopt;
    return read_provider_config(value);
}

Result<std::map<std::string, ProviderConfig, std::less<>>> read_per_language(const Json& value) {
    if (!value.is_object()) return fail(invalid_type_message(value, "a map"));
    std::map<std::string, ProviderConfig, std::less<>> entries;
    for (const auto& [language, entry] : value.items()) entries.insert_or_assign(language, TRY(read_provider_config(entry)));
    return entries;
}

}  // namespace

Result<ProviderConfig> read_provider_config(const Json& value) {
    if (value.is_object()) return provider_from_object(value);
    if (value.is_array()) return provider_from_array(value);
    return fail(invalid_type_message(value, "internally tagged enum ProviderConfig"));
}

Result<TranscribeConfig> read_transcribe_config(const Json& value) {
    TranscribeConfig config;
    if (value.is_object()) {
        if (auto found = value.find("default"); found != value.end()) config.default_config = TRY(read_default(*found));
        if (auto found = value.find("per_language"); found != value.end())
            config.per_language = TRY(read_per_language(*found));
        return config;
    }
    if (!value.is_array()) return fail(invalid_type_message(value, "struct TranscribeConfig"));
    if (value.size() > 0) config.default_config = TRY(read_default(value[0]));
    if (value.size() > 1) config.per_language = TRY(read_per_language(value[1]));
    if (value.size() > 2) return fail(invalid_length(value.size(), "fewer elements in array"));
    return config;
}

}  // namespace quarn::stt

namespace quarn::stt {

Result<TranscribeConfig> parse_transcribe_config(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return fail("malformed JSON");
    return read_transcribe_config(value);
}

}  // namespace quarn::stt
