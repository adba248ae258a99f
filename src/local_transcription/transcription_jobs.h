#pragma once
// Transcribing records: one audio file with the record's engine and model (hotwords, voiceprints,
// duration), the job that takes a record from "queued" to "completed" or "failed" (one file, or
// the microphone and system tracks of a recording merged into one conversation), the retry of a
// whole record or of one track, and the transcript of an inspiration's voice note.
//
// Everything here blocks while engines run: call it on the runtime's blocking pool. Records are
// changed only through the store's serialised updates, so jobs running side by side never undo
// each other's changes.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::platform {
class Paths;
}
namespace quarn::stt {
class SpeakerEmbedder;
}

namespace quarn::local_transcription {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct FileTranscription {
    std::string text;
    std::vector<Json> segments;
    std::optional<std::int64_t> duration_ms;
};

// The record's engine and model (its modelId, else the configuration's default) on one file:
// hotword hint and replacements, speakers named from voiceprints, the file's duration.
Result<FileTranscription> transcribe_audio_file(const platform::Paths& paths, const Json& record,
                                                const std::string& audio_path, std::stop_token stop = {});

struct RecordingTrack {
    std::string name;  // "mic" or "system"
    fs::path file;
};
// The processed microphone and system tracks beside sourcePath that the manifest lists and that
// exist, "mic" first; none unless both do.
std::optional<std::array<RecordingTrack, 2>> select_recording_tracks(const Json& record);
// The file of the first manifest track with that id, when something exists there.
std::optional<fs::path> find_track_file(const Json& tracks, const fs::path& folder, std::string_view id);
// "<speakerName>：<trimmed text>"; none for a segment without text.
std::optional<std::string> transcript_line(const Json& segment);

// Tells the front end about a record's state (`local-transcription-updated`).
using TranscriptionEvents = std::function<void(std::string_view id, std::string_view title, std::string_view status,
                                               const std::optional<std::string>& error)>;

// Transcribes the record (as handed over) and stores the outcome: the stored record after
// completion, or the failure's text. Once the record is "transcribing", every way the job ends
// stores "completed" or "failed" (as far as the store allows) and sends the event.
Result<Json> run_local_transcription_job(const platform::Paths& paths, const TranscriptionEvents& events, Json record);

// The whole record again (options without a track "mic" or "system"): reset to "queued" and
// run as a job. With a track: that track transcribed again and merged into the stored record.
Result<Json> retry_transcription(const platform::Paths& paths, const TranscriptionEvents& events, std::string_view id,
                                 const Json& options);
// "Stored record must be an object": a stored record that is not an object, here and for the
// inspiration notes.
std::string stored_record_not_object();
// One track of a recording again; its segments replace the track's old ones in the record as
// stored when the transcription ends.
Result<Json> retry_transcription_track(const platform::Paths& paths, const Json& record, const fs::path& track_file,
                                       std::string_view track);

// ---- Voice notes of inspirations ----

inline constexpr std::string_view kInspirationsCollection = "local-inspirations";

// Writes a transcript outcome back into an inspiration: none when it no longer qualifies (gone,
// another note file, no longer "pending").
using InspirationWriteBack =
    std::function<Result<std::optional<Json>>(std::string_view id, std::string_view audio_file,
                                              const std::optional<std::string>& transcript, std::string_view status,
                                              const std::optional<std::string>& error)>;
// The write-back on `local-inspirations` alone, in one serialised update of the stored record.
InspirationWriteBack store_inspiration_transcript(const platform::Paths& paths);
// "灵感已删除或音频已更换，转写结果已丢弃".
std::string inspiration_discarded_error();
// Transcribes the note with the default configuration and writes the outcome back: the updated
// inspiration, or the failure's text.
Result<Json> transcribe_inspiration_audio(const platform::Paths& paths, const Json& inspiration,
                                          const fs::path& audio_path, const InspirationWriteBack& write_back);

}  // namespace quarn::local_transcription
