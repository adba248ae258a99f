// The engine configuration in <data>/local-stt-config/config.json, and choosing the configuration
// a transcription uses. Nothing is kept in memory: every read goes to the file.

#include <nlohmann/json.hpp>

#include "local_transcription/local_transcription.h"
#include "logging/logging.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

// A file that does not read is moved aside rather than left for the next save to overwrite.
void set_aside(const fs::path& file, const std::string& error) {
    // Whether or not the file could be set aside, the caller goes on with defaults, so an
    // unreadable file costs only a warning.
    auto backup = local_store::preserve_unreadable(file);
    if (backup)
        logging::warn("", "[stt] Transcription settings could not be read ({}); kept as {}, using the defaults", error,
                      backup->string());
    else
        logging::warn("", "[stt] Transcription settings could not be read ({}) nor set aside ({}); using the defaults",
                      error, backup.error());
}

}  // namespace

// Each call makes sure the folder exists, so even a load creates it; a failure there fails every
// load and save.
Result<fs::path> stt_config_path(const platform::Paths& paths) {
    fs::path folder = TRY(local_store::ensure_app_data_dir(paths)) / "local-stt-config";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error));
    return folder / "config.json";
}

Result<stt::TranscribeConfig> load_transcribe_config(const platform::Paths& paths) {
    fs::path file = TRY(stt_config_path(paths));
    // A missing file is not an error: the defaults are answered and nothing is written.
    auto text = TRY(local_store::read_file_if_exists(file));
    if (!text) return stt::TranscribeConfig{};
    auto config = stt::parse_transcribe_config(*text);
    if (config) return std::move(*config);
    // Only a parse failure sets the file aside; a failure to read the file fails the load through
    // TRY instead.
    set_aside(file, config.error());
    return stt::TranscribeConfig{};
}

Result<stt::TranscribeConfig> save_transcribe_config(const platform::Paths& paths, stt::TranscribeConfig config) {
    fs::path file = TRY(stt_config_path(paths));
    // Written through write_atomic_via with a "json.tmp" suffix; the answer is the config passed
    // in, not re-read from disk.
    TRY(local_store::write_atomic_via(file, stt::transcribe_config_text(config, stt::TextForm::indented), "json.tmp"));
    return config;
}

// Precedence: the explicit config, then the entry for the language, then the saved default, then a
// default Whisper config. For example, language "fr" with no per-language entry falls to the saved
// default.
stt::ProviderConfig select_provider_config(const stt::TranscribeConfig& config,
                                           const std::optional<std::string>& language,
                                           const std::optional<stt::ProviderConfig>& explicit_config) {
    if (explicit_config) return *explicit_config;
    if (language) {
        if (auto entry = config.per_language.find(*language); entry != config.per_language.end()) return entry->second;
    }
    if (config.default_config) return *config.default_config;
    return stt::WhisperProviderConfig{};
}

stt::ProviderConfig resolve_provider_config(const platform::Paths& paths, const std::optional<std::string>& language,
                                            const std::optional<stt::ProviderConfig>& explicit_config) {
    auto config = load_transcribe_config(paths);
    // Any load failure, such as an unusable data folder, falls back to an empty configuration, so
    // resolving never fails.
    return select_provider_config(config ? *config : stt::TranscribeConfig{}, language, explicit_config);
}

}  // namespace quarn::local_transcription
