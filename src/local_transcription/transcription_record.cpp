// A new transcription record, and the event that tells the front end about a job's state.

#include <nlohmann/json.hpp>

#include "core/random.h"
#include "host/host.h"
#include "local_transcription/local_transcription.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

// The options' member, or nullptr when options are not an object or lack it.
const Json* option(const Json& options, const char* key) {
    if (!options.is_object()) return nullptr;
    auto found = options.find(key);
    return found == options.end() ? nullptr : &*found;
}

// Copies the member exactly as given, whatever its type, so the record keeps the caller's value
// even when it is a string or a negative number; absent members and non-object options give JSON
// null.
Json option_or_null(const Json& options, const char* key) {
    const Json* value = option(options, key);
    return value ? *value : Json(nullptr);
}

// Accepts only an integer above zero, signed or unsigned: 3 gives 3, while 0, -2, 2.5, "3" and a
// missing member all give none, which leaves the configuration's speaker count as resolved.
std::optional<std::uint64_t> positive_count(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > 0) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() > 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

// The last component of the path (either separator, separators at the end ignored); the whole
// path when there is none.
std::string record_title(const std::string& audio_path) {
    std::string_view rest = audio_path;
    // Trims trailing separators, then takes the text after the last one; a "." component is
    // dropped and the search repeats on what precedes it. Example: "a/b/./" becomes "a/b/.", which
    // gives name "."; rest becomes "a/b", which gives "b".
    while (true) {
        while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
        std::size_t separator = rest.find_last_of("/\\");
        std::string_view name = separator == std::string_view::npos ? rest : rest.substr(separator + 1);
        if (name == "." && separator != std::string_view::npos) {
            rest = rest.substr(0, separator);
            continue;
        }
        // An empty name or a lone "." or ".." gives no usable title, so the whole path is used:
        // "/" gives "/" and "a/.." gives "a/..".
        if (name.empty() || name == "." || name == "..") return audio_path;
        return std::string(name);
    }
}

// Builds the configuration a new record carries. The language counts only when it is a string and
// providerConfig only when it reads, and both go to resolve_provider_config. The options then
// override the speaker count, but only where the configuration has one, and the hotword package,
// where null clears it and any other non-string leaves it as resolved.
stt::ProviderConfig configuration_for(const platform::Paths& paths, const Json& options) {
    std::optional<std::string> language;
    if (const Json* value = option(options, "language"); value && value->is_string()) language = value->get<std::string>();
    std::optional<stt::ProviderConfig> explicit_config;
    if (const Json* value = option(options, "providerConfig")) {
        // A configuration that does not read counts as none.
        if (auto read = stt::read_provider_config(*value)) explicit_config = std::move(*read);
    }
    stt::ProviderConfig config = resolve_provider_config(paths, language, explicit_config);
    if (auto count = positive_count(option(options, "expectedSpeakers"))) {
        if (auto* speakers = stt::expected_speakers(config)) *speakers = *count;
    }
    if (const Json* package = option(options, "hotwordPackageId")) {
        if (package->is_string())
            stt::hotword_package_id(config) = package->get<std::string>();
        else if (package->is_null())
            stt::hotword_package_id(config).reset();
    }
    return config;
}

}  // namespace

// A new record always starts "queued" with empty text and segments. The raw options are kept
// beside the resolved configuration, whose provider key and default model id fill engine and
// modelId, and createdAt equals updatedAt.
Json build_transcription_record(const platform::Paths& paths, const std::string& audio_path, const Json& options) {
    stt::ProviderConfig config = configuration_for(paths, options);
    std::string now = local_store::now_timestamp();
    return {
        {"id", "local:" + core::new_uuid_v4()},
        {"title", record_title(audio_path)},
        {"sourcePath", audio_path},
        {"createdAt", now},
        {"updatedAt", now},
        {"transcriptText", ""},
        {"status", "queued"},
        {"progressPhase", "queued"},
        {"expectedSpeakers", option_or_null(options, "expectedSpeakers")},
        {"hotwordPackageId", option_or_null(options, "hotwordPackageId")},
        {"language", option_or_null(options, "language")},
        {"priorContext", option_or_null(options, "priorContext")},
        {"providerConfig", stt::provider_config_json(config)},
        {"engine", std::string(stt::provider_key(config))},
        {"modelId", stt::default_model_id(config)},
        {"segments", Json::array()},
    };
}

// The error goes out as null when absent, so the event always carries all four keys.
void emit_transcription_updated(const host::AppHandle& app, std::string_view id, std::string_view title,
                                std::string_view status, const std::optional<std::string>& error) {
    app.emit(kTranscriptionUpdatedEvent, host::Json{{"id", id},
                                                   {"title", title},
                                                   {"status", status},
                                                   {"error", error ? host::Json(*error) : host::Json(nullptr)}});
}

}  // namespace quarn::local_transcription
