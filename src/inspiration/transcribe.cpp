// A note's memo through the local engine: checked, marked "pending", transcribed, and the outcome
// written back only while the note still waits for this very memo.

#include "inspiration/inspiration.h"
#include "local_transcription/transcription_jobs.h"
#include "store/store.h"
#include "vault/vault.h"

namespace quarn::inspiration {

Result<Json> transcribe_inspiration(const platform::Paths& paths, std::string_view id) {
    std::optional<Json> found = TRY(local_store::find_record(paths, kCollection, id));
    if (!found) return fail("Inspiration not found");
    Json record = std::move(*found);
    const Json* audio = record.is_object() && record.contains("audio") ? &record["audio"] : nullptr;
    if (!audio || !audio->is_object() || !audio->contains("file") || !(*audio)["file"].is_string())
        return fail("Inspiration has no audio");
    const std::string file = (*audio)["file"].get<std::string>();
    // A memo name that would leave the note's folder is as good as no memo.
    if (!usable_file_name(file)) return fail("灵感音频文件不存在");
    const fs::path memo = TRY(media_dir(paths, id)) / file;
    std::error_code ec;
    if (!fs::exists(memo, ec)) return fail("灵感音频文件不存在");

    auto pending = TRY(local_store::update_record(paths, kCollection, id, [](Json& stored) -> Result<void> {
        if (!stored.is_object()) return fail(local_transcription::stored_record_not_object());
        stored["transcriptStatus"] = "pending";
        stored["updatedAt"] = local_store::now_timestamp();
        return {};
    }));
    if (!pending) return fail("Inspiration not found");
    vault::write_inspiration_note(paths, *pending);

    auto written = local_transcription::store_inspiration_transcript(paths);
    auto mirrored = [&paths, written](std::string_view note, std::string_view audio_file,
                                      const std::optional<std::string>& transcript, std::string_view status,
                                      const std::optional<std::string>& error) -> Result<std::optional<Json>> {
        auto outcome = TRY(written(note, audio_file, transcript, status, error));
        if (outcome) vault::write_inspiration_note(paths, *outcome);
        return outcome;
    };
    return local_transcription::transcribe_inspiration_audio(paths, *pending, memo, mirrored);
}

}  // namespace quarn::inspiration
