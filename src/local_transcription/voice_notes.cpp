// The transcript of an inspiration's voice note: the default engine on the note file, its text
// with the hotword replacements, written back only while the inspiration still waits for it.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "local_transcription/hotwords.h"
#include "local_transcription/local_transcription.h"
#include "local_transcription/models.h"
#include "local_transcription/transcription_jobs.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::local_transcription {
namespace {

// Stored as the inspiration's transcriptError when the default model is not installed; no engine
// runs in that case.
constexpr std::string_view kModelMissing = "本地 ASR 模型未安装，请先在设置中下载语音识别模型";


// The note's audio.file when it is a string; an empty string for any other shape of record.
std::string audio_file_of(const Json& record) {
    if (!record.is_object() || !record.contains("audio") || !record["audio"].is_object()) return {};
    const Json& file = record["audio"].value("file", Json());
    return file.is_string() ? file.get<std::string>() : std::string();
}

// Fails before any engine runs when the model folder or the hotword terms cannot be had. The
// request gets the configuration's speaker count, the hint built from the terms, and the
// inspiration's language trimmed, left out when blank. The engine's text then gets the same terms'
// replacements, and its segments are not used.
Result<std::string> transcribe_note(const platform::Paths& paths, const stt::ProviderConfig& config,
                                    const Json& inspiration, const fs::path& audio_path) {
    const std::string engine(stt::provider_key(config));
    fs::path model_dir = TRY(local_model_dir(paths, engine, stt::default_model_id(config)));
    std::vector<Json> terms = TRY(load_hotword_terms(paths, stt::hotword_package_id(config)));
    stt::ProviderConfig copy = config;
    stt::SttRequest request;
    if (auto* speakers = stt::expected_speakers(copy)) request.expected_speakers = *speakers;
    request.provider_config = copy;
    request.audio_path = core::to_utf8_lossy(audio_path.native());
    request.model_dir = std::move(model_dir);
    request.hotword_text = build_hotword_text(terms);
    if (inspiration.contains("language") && inspiration["language"].is_string()) {
        std::string_view language = core::trim_white_space(inspiration["language"].get_ref<const std::string&>());
        if (!language.empty()) request.language = std::string(language);
    }
    stt::SttOutput output = TRY(stt::engine_for(config).transcribe(paths, request));
    return apply_hotword_replacements(std::move(output.text), terms);
}

}  // namespace

std::string inspiration_discarded_error() { return "灵感已删除或音频已更换，转写结果已丢弃"; }

InspirationWriteBack store_inspiration_transcript(const platform::Paths& paths) {
    return [&paths](std::string_view id, std::string_view audio_file, const std::optional<std::string>& transcript,
                    std::string_view status, const std::optional<std::string>& error) -> Result<std::optional<Json>> {
        // Stays false unless the stored record is an object with the same audio file and
        // transcriptStatus "pending"; only then are any fields changed.
        bool qualifies = false;
        // The check and the change in one serialised update: a note replaced meanwhile is never written.
        auto updated = TRY(local_store::update_record(paths, kInspirationsCollection, id, [&](Json& stored) -> Result<void> {
            // Returning success without changes leaves the stored record as it was.
            if (!stored.is_object() || audio_file_of(stored) != audio_file ||
                stored.value("transcriptStatus", Json()) != "pending")
                return {};
            qualifies = true;
            stored["transcriptStatus"] = status;
            stored["transcriptError"] = error ? Json(*error) : Json(nullptr);
            // Without a transcript, as on failure, any transcript stored earlier is kept.
            if (transcript) stored["transcript"] = *transcript;
            stored["updatedAt"] = local_store::now_timestamp();
            return {};
        }));
        // A record that did not qualify gives none, which callers turn into the discarded error;
        // an empty result after a change is an error instead.
        if (!qualifies) return std::nullopt;
        if (!updated) return fail("Inspiration disappeared while transcribing");
        return updated;
    };
}

Result<Json> transcribe_inspiration_audio(const platform::Paths& paths, const Json& inspiration,
                                          const fs::path& audio_path, const InspirationWriteBack& write_back) {
    if (!inspiration.is_object() || !inspiration.contains("id") || !inspiration["id"].is_string())
        return fail("Record id is required");
    const std::string id = inspiration["id"].get<std::string>();
    const std::string audio_file = audio_file_of(inspiration);
    // No language and no explicit configuration, unlike a record's job, which uses the record's
    // own.
    const stt::ProviderConfig config = resolve_provider_config(paths, std::nullopt, std::nullopt);

    // Maps the write-back outcome: its error passes on, none becomes the discarded error, and
    // otherwise the updated inspiration is returned.
    auto written = [&](Result<std::optional<Json>> outcome) -> Result<Json> {
        if (!outcome) return fail(std::move(outcome.error()));
        if (!*outcome) return fail(inspiration_discarded_error());
        return std::move(**outcome);
    };
    // A missing model is stored as "unavailable", and the caller gets the updated inspiration
    // rather than an error.
    if (!is_model_installed(paths, stt::provider_key(config), stt::default_model_id(config)))
        return written(write_back(id, audio_file, std::nullopt, "unavailable", std::string(kModelMissing)));
    auto transcript = transcribe_note(paths, config, inspiration, audio_path);
    if (!transcript) {
        (void)write_back(id, audio_file, std::nullopt, "failed", transcript.error());
        return fail(std::move(transcript.error()));
    }
    return written(write_back(id, audio_file, *transcript, "completed", std::nullopt));
}

}  // namespace quarn::local_transcription
