#pragma once
// Local transcription: the transcription records of `local-transcriptions` (building a new one,
// recovery at start-up, the record commands and the state event), and the engine configuration
// as stored in <data>/local-stt-config/config.json and resolved for a transcription.
// The engines and their configuration types are the stt module's (stt/provider_config.h).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "stt/provider_config.h"

namespace quarn::host {
class AppHandle;
}
namespace quarn::platform {
class Paths;
}

namespace quarn::local_transcription {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr std::string_view kTranscriptionsCollection = "local-transcriptions";
inline constexpr std::string_view kTranscriptionUpdatedEvent = "local-transcription-updated";

// ---- Engine configuration ----

// <data>/local-stt-config/config.json; the folder is created.
Result<fs::path> stt_config_path(const platform::Paths& paths);
// The stored configuration; the empty one when there is no file. A file that does not read as a
// configuration is set aside as config.json.corrupt-<local time> (logged), and the empty one answered.
Result<stt::TranscribeConfig> load_transcribe_config(const platform::Paths& paths);
// Writes the configuration atomically and answers it.
Result<stt::TranscribeConfig> save_transcribe_config(const platform::Paths& paths, stt::TranscribeConfig config);
// The explicit configuration, else the language's entry, else the default, else whisper
// large-v3-turbo-q5_0. Never fails: an unreadable configuration counts as the empty one.
stt::ProviderConfig resolve_provider_config(const platform::Paths& paths, const std::optional<std::string>& language,
                                            const std::optional<stt::ProviderConfig>& explicit_config);
stt::ProviderConfig select_provider_config(const stt::TranscribeConfig& config,
                                           const std::optional<std::string>& language,
                                           const std::optional<stt::ProviderConfig>& explicit_config);

// ---- Records ----

// A new "queued" record for the audio path with the options' language, providerConfig,
// expectedSpeakers, hotwordPackageId and priorContext; reads the configuration, stores nothing.
Json build_transcription_record(const platform::Paths& paths, const std::string& audio_path, const Json& options);
// Broadcasts `local-transcription-updated` {id, title, status, error}.
void emit_transcription_updated(const host::AppHandle& app, std::string_view id, std::string_view title,
                                std::string_view status, const std::optional<std::string>& error);
// Start-up: records and track entries that a previous run left "queued" or "transcribing" become
// "failed" with "转写被中断，请重试".
Result<void> recover_interrupted_transcriptions(const platform::Paths& paths);

// ---- Record commands ----

Result<Json> transcription_list(const platform::Paths& paths);
// The record, or null.
Result<Json> transcription_get(const platform::Paths& paths, std::string_view id);
// Deletes the record, and a live session's folder first.
Result<void> transcription_delete(const platform::Paths& paths, std::string_view id);
// "local-media://localhost/<id>" with every byte of the id but ASCII letters and digits as %XX.
std::string local_media_url(std::string_view id);
// "local-media://localhost/<id>?v=<updatedAt>", or null without such a record.
Result<Json> transcription_audio_url(const platform::Paths& paths, std::string_view id);
// "local-media://localhost/<id>/<file>?v=<updatedAt>" for a track of the record's manifest, or
// null without such a record; "Unknown recording track" for a file the manifest does not list.
Result<Json> transcription_track_audio_url(const platform::Paths& paths, std::string_view id, std::string_view file);

}  // namespace quarn::local_transcription
