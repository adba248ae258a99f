// The transcription job: a record from "queued" through "transcribing" to "completed" or
// "failed", one file or the two tracks of a recording merged into one conversation, and the
// retries of a whole record or one track. Records change only through the store's serialised
// updates, each naming the keys it sets, so concurrent jobs and retries keep each other's changes.

#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/thread.h"
#include "local_transcription/local_transcription.h"
#include "local_transcription/transcription_jobs.h"
#include "logging/logging.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::local_transcription {
namespace {

// Values written into each segment of a track: source, speaker id and speaker name.
struct TrackLabels {
    std::string_view source, speaker_id, speaker_name;
};

// Only "mic" gets the local labels. Any other name, not just "system", is labelled as the remote
// side.
TrackLabels labels_of(std::string_view track) {
    if (track == "mic") return {"mic", "local", "本机"};
    return {"system", "remote", "远端"};
}

// Overwrites source and the speaker fields on every object segment, replacing any naming the
// engine gave. retry_transcription_track depends on source to find the segments of one track and
// replace them.
void label_segments(std::vector<Json>& segments, std::string_view track) {
    TrackLabels labels = labels_of(track);
    for (Json& segment : segments) {
        if (!segment.is_object()) continue;
        segment["source"] = labels.source;
        segment["speakerId"] = labels.speaker_id;
        segment["speakerName"] = labels.speaker_name;
    }
}

// Gives null for a value that is not an object or a key that is missing. Lookups through it never
// insert a key, which operator[] on a non-const Json would do.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string text_or(const Json& object, const char* key, std::string fallback) {
    const Json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

// Joins the transcript_line of each segment with a blank line between them. Segments whose text is
// missing or blank are skipped. So texts "A", "  ", "B" from speaker 本机 give "本机：A", a blank line,
// then "本机：B".
std::string transcript_of(const std::vector<Json>& segments) {
    std::string text;
    for (const Json& segment : segments) {
        auto line = transcript_line(segment);
        if (!line) continue;
        if (!text.empty()) text += "\n\n";
        text += *line;
    }
    return text;
}

// Milliseconds since the epoch of a stored time stamp (2025-03-07T09:05:03.123Z).
std::optional<std::int64_t> timestamp_ms(const std::string& text) {
    std::tm utc{};
    int millis = 0;
    // %n stores how many characters were read. Comparing that with the size rejects any text after
    // the Z. sscanf returns 7 because %n is not counted among the fields.
    int consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                    &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis, &consumed) != 7 ||
        static_cast<std::size_t>(consumed) != text.size())
        return std::nullopt;
    // struct tm counts years from 1900 and months from 0. timegm reads the fields as UTC, whatever
    // the local zone is.
    utc.tm_year -= 1900;
    utc.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&utc)) * 1000 + millis;
}

// Whole milliseconds between two stored time stamps; 0 when either does not read back.
std::int64_t elapsed_ms(const std::string& from, const std::string& to) {
    // For example, stamps ending 09:05:03.123Z and 09:05:04.023Z on the same day give 1000 − 123 +
    // 23 = 900. If the second stamp is earlier, the result is negative.
    auto start = timestamp_ms(from);
    auto end = timestamp_ms(to);
    if (!start || !end) return 0;
    return *end - *start;
}

// The result of one job. duration_ms is set when any transcription reported a duration.
// track_statuses is set only for two-track recordings.
struct JobOutcome {
    std::string text;
    std::vector<Json> segments;
    std::optional<std::int64_t> duration_ms;
    std::optional<Json> track_statuses;
};

// A record whose two processed tracks both exist has mic and then system transcribed. Otherwise
// sourcePath is transcribed on its own. A failed track is noted in statuses and skipped. The job
// fails only when no track completed, and it reports the last error, which is the system track's
// when both fail.
Result<JobOutcome> transcribe_record(const platform::Paths& paths, const Json& record) {
    if (auto tracks = select_recording_tracks(record)) {
        JobOutcome outcome;
        Json statuses = Json::object();
        std::optional<std::string> last_error;
        bool any_completed = false;
        for (const RecordingTrack& track : *tracks) {
            auto done = transcribe_audio_file(paths, record, core::to_utf8_lossy(track.file.native()));
            if (!done) {
                statuses[track.name] = {{"status", "failed"}, {"error", done.error()}};
                last_error = done.error();
                continue;
            }
            label_segments(done->segments, track.name);
            for (Json& segment : done->segments) outcome.segments.push_back(std::move(segment));
            // The last track that reports a duration wins, so when both succeed the system track's
            // duration is kept.
            if (done->duration_ms) outcome.duration_ms = done->duration_ms;
            statuses[track.name] = {{"status", "completed"}};
            any_completed = true;
        }
        if (!any_completed) return fail(last_error.value_or("转录失败"));
        // Segments from both tracks are interleaved by start time before the text is built from
        // them, so the transcript reads as one conversation.
        stt::sort_segments_by_start(outcome.segments);
        outcome.text = transcript_of(outcome.segments);
        outcome.track_statuses = std::move(statuses);
        return outcome;
    }
    const Json* source = member(record, "sourcePath");
    if (!source || !source->is_string()) return fail("Source path is required");
    FileTranscription done = TRY(transcribe_audio_file(paths, record, source->get<std::string>()));
    return JobOutcome{std::move(done.text), std::move(done.segments), done.duration_ms, std::nullopt};
}

// Runs work; what escapes it is reported as a panic and becomes an error, so the caller can still
// end the record's state.
template <typename Work>
auto guarded(Work&& work, std::source_location where = std::source_location::current()) -> decltype(work()) {
    // catch (...) also covers exceptions that are not std::exception. The panic report goes out
    // before the failure is returned as a Result.
    try {
        return work();
    } catch (...) {
        core::PanicReport report = core::report_current_exception(where);
        core::report_panic(report);
        return fail(fmt::format("转写任务异常结束：{}", report.message));
    }
}

}  // namespace

// Only the first track whose id matches is looked at. If that track has no string file, or its
// file does not exist under folder, the answer is none, even if a later track has the same id.
std::optional<fs::path> find_track_file(const Json& tracks, const fs::path& folder, std::string_view id) {
    if (!tracks.is_array()) return std::nullopt;
    for (const Json& track : tracks) {
        const Json* track_id = member(track, "id");
        if (!track_id || !track_id->is_string() || track_id->get_ref<const std::string&>() != id) continue;
        const Json* file = member(track, "file");
        if (!file || !file->is_string()) return std::nullopt;
        fs::path path = folder / file->get<std::string>();
        std::error_code error;
        if (!fs::exists(fs::status(path, error))) return std::nullopt;
        return path;
    }
    return std::nullopt;
}

// Track files are resolved against the folder that holds sourcePath. Both mic_processed and
// system_processed must exist; otherwise none is returned and the record is transcribed as a
// single file. Index 0 is always mic and index 1 is system, and retry_transcription depends on
// this.
std::optional<std::array<RecordingTrack, 2>> select_recording_tracks(const Json& record) {
    const Json* manifest = member(record, "trackManifest");
    const Json* tracks = manifest ? member(*manifest, "tracks") : nullptr;
    const Json* source = member(record, "sourcePath");
    if (!tracks || !tracks->is_array() || !source || !source->is_string()) return std::nullopt;
    fs::path folder = fs::path(source->get<std::string>()).parent_path();
    if (folder.empty()) return std::nullopt;
    auto mic = find_track_file(*tracks, folder, "mic_processed");
    auto system = find_track_file(*tracks, folder, "system_processed");
    if (!mic || !system) return std::nullopt;
    return std::array<RecordingTrack, 2>{RecordingTrack{"mic", std::move(*mic)},
                                         RecordingTrack{"system", std::move(*system)}};
}

// Surrounding white space is trimmed, and text that is missing or blank gives none. A missing
// speaker name leaves nothing before the full-width colon.
std::optional<std::string> transcript_line(const Json& segment) {
    const Json* text = member(segment, "text");
    if (!text || !text->is_string()) return std::nullopt;
    std::string_view trimmed = core::trim_white_space(text->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    const Json* name = member(segment, "speakerName");
    std::string speaker = name && name->is_string() ? name->get<std::string>() : std::string();
    return fmt::format("{}：{}", speaker, trimmed);
}

// Marks the record transcribing, runs the transcription, then stores either the completed fields
// or the failed ones and sends the matching event. Each patch names only its own keys, so the
// other stored fields, such as title or a naming, stay as they are.
Result<Json> run_local_transcription_job(const platform::Paths& paths, const TranscriptionEvents& events, Json record) {
    const Json* id_value = member(record, "id");
    if (!id_value || !id_value->is_string()) return fail("Record id is required");
    const std::string id = id_value->get<std::string>();
    const std::string engine = text_or(record, "engine", "unknown");
    const std::string model = text_or(record, "modelId", "unknown");
    const std::string title = text_or(record, "title", "unknown");

    const std::string started = local_store::now_timestamp();
    // If this patch fails, its error is returned at once. No event is sent, and the failed state
    // is not written.
    TRY(local_store::patch_record(paths, kTranscriptionsCollection, id,
                                  {{"status", "transcribing"},
                                   {"progressPhase", "transcribing"},
                                   {"startedAt", started},
                                   {"updatedAt", started},
                                   {"error", nullptr}}));
    events(id, title, "transcribing", std::nullopt);
    logging::info("", "[stt] 转写开始：{}（engine={} model={} id={}）", title, engine, model, id);

    // Every way out from here ends the record's state and tells the front end.
    auto failed = [&](std::string error) -> Result<Json> {
        logging::error("", "[stt] 转写失败：{}（engine={}，{}）", title, engine, error);
        const std::string now = local_store::now_timestamp();
        // A failure to store the failed state is only logged. The event and the original error
        // still go out.
        auto stored = local_store::patch_record(paths, kTranscriptionsCollection, id,
                                                {{"status", "failed"},
                                                 {"progressPhase", "failed"},
                                                 {"error", error},
                                                 {"updatedAt", now},
                                                 {"completedAt", now}});
        if (!stored) logging::error("", "[stt] 无法保存转写失败状态（id={}）：{}", id, stored.error());
        events(id, title, "failed", error);
        return fail(std::move(error));
    };

    // transcribe_record works from the record as the caller passed it. The transcribing patch
    // above does not change that copy.
    auto outcome = guarded([&] { return transcribe_record(paths, record); });
    if (!outcome) return failed(std::move(outcome.error()));

    const std::string completed = local_store::now_timestamp();
    // Measured between the two stored stamps, so elapsedMs agrees with the startedAt and
    // completedAt written for this job.
    const std::int64_t elapsed = elapsed_ms(started, completed);
    logging::info("", "[stt] 转写完成：{}（耗时 {}ms，{} 段，id={}）", title, elapsed, outcome->segments.size(), id);
    Json patch = {{"transcriptText", outcome->text},
                  {"segments", outcome->segments},
                  {"status", "completed"},
                  {"progressPhase", "completed"},
                  {"completedAt", completed},
                  {"updatedAt", completed},
                  {"elapsedMs", elapsed},
                  {"error", nullptr}};
    // These keys are set only when there is a value. A single-file job therefore leaves any stored
    // durationMs or trackStatuses as they were.
    if (outcome->duration_ms) patch["durationMs"] = *outcome->duration_ms;
    if (outcome->track_statuses) patch["trackStatuses"] = *outcome->track_statuses;
    auto stored = local_store::patch_record(paths, kTranscriptionsCollection, id, patch);
    if (!stored) return failed(std::move(stored.error()));
    // An empty optional from patch_record means no record with this id was left to patch.
    if (!*stored) {
        // Deleted meanwhile: nothing is left to mark, but the front end still hears the end.
        events(id, title, "failed", std::string("Local transcription record disappeared"));
        return fail("Local transcription record disappeared");
    }
    events(id, title, "completed", std::nullopt);
    return std::move(**stored);
}

std::string stored_record_not_object() { return "Stored record must be an object"; }

// A track option of exactly "mic" or "system" re-runs only that track. Any other value, or none,
// re-runs the whole record from the queued state.
Result<Json> retry_transcription(const platform::Paths& paths, const TranscriptionEvents& events, std::string_view id,
                                 const Json& options) {
    std::optional<std::string> track;
    if (const Json* value = member(options, "track"); value && (*value == "mic" || *value == "system"))
        track = value->get<std::string>();
    auto found = TRY(local_store::find_record(paths, kTranscriptionsCollection, id));
    if (!found) return fail("Local transcription not found");
    if (!track) {
        if (!found->is_object()) return fail(stored_record_not_object());
        // Text and segments are cleared before the job starts. The job then runs on the reset
        // record exactly as the store returned it.
        auto reset = TRY(local_store::patch_record(paths, kTranscriptionsCollection, id,
                                                   {{"transcriptText", ""},
                                                    {"segments", Json::array()},
                                                    {"status", "queued"},
                                                    {"progressPhase", "queued"},
                                                    {"error", nullptr}}));
        if (!reset) return fail("Local transcription not found");
        return run_local_transcription_job(paths, events, std::move(*reset));
    }
    auto tracks = select_recording_tracks(*found);
    if (!tracks) return fail("这份录音没有保留可重试的音轨");
    // Index 0 holds mic and index 1 system, as select_recording_tracks builds them.
    const fs::path file = (*tracks)[*track == "mic" ? 0 : 1].file;
    // Only this track's entry becomes transcribing, set inside the store's update so a concurrent
    // change to the other track's entry is kept. The record's own status is left as it was.
    auto marked = TRY(local_store::update_record(paths, kTranscriptionsCollection, id, [&](Json& stored) -> Result<void> {
        Json statuses = stored.contains("trackStatuses") && stored["trackStatuses"].is_object() ? stored["trackStatuses"]
                                                                                               : Json::object();
        statuses[*track] = {{"status", "transcribing"}};
        stored["trackStatuses"] = std::move(statuses);
        stored["updatedAt"] = local_store::now_timestamp();
        stored["error"] = nullptr;
        return {};
    }));
    if (!marked) return fail("Local transcription not found");
    // The marked record supplies the id that every later update uses, and it is the record
    // transcribe_audio_file is given.
    return retry_transcription_track(paths, *marked, file, *track);
}

// Transcribes one track file. It then either marks that track failed, or merges the track's
// segments into the record as it is stored at that moment.
Result<Json> retry_transcription_track(const platform::Paths& paths, const Json& record, const fs::path& track_file,
                                       std::string_view track) {
    const std::string id = text_or(record, "id", "");
    auto done = guarded([&] { return transcribe_audio_file(paths, record, core::to_utf8_lossy(track_file.native())); });

    auto set_track_status = [&](Json& stored, Json status) {
        Json statuses = stored.contains("trackStatuses") && stored["trackStatuses"].is_object() ? stored["trackStatuses"]
                                                                                               : Json::object();
        statuses[std::string(track)] = std::move(status);
        stored["trackStatuses"] = std::move(statuses);
    };
    // The whole record becomes failed only when no track entry is completed. If the other track
    // completed, only this track's entry, error and updatedAt change. A failure to store this is
    // only logged.
    auto record_failure = [&](const std::string& error) {
        auto stored = local_store::update_record(paths, kTranscriptionsCollection, id, [&](Json& stored) -> Result<void> {
            set_track_status(stored, {{"status", "failed"}, {"error", error}});
            bool any_completed = false;
            for (const auto& [name, status] : stored["trackStatuses"].items())
                any_completed = any_completed || (status.is_object() && status.value("status", "") == "completed");
            if (!any_completed) {
                stored["status"] = "failed";
                stored["progressPhase"] = "failed";
            }
            stored["error"] = error;
            stored["updatedAt"] = local_store::now_timestamp();
            return {};
        });
        if (!stored) logging::error("", "[stt] 无法保存音轨重试失败状态（id={}）：{}", id, stored.error());
    };
    if (!done) {
        record_failure(done.error());
        return fail(std::move(done.error()));
    }

    label_segments(done->segments, track);
    // Merged into the record as stored now: the other track's retry or a naming made meanwhile stays.
    auto merged = local_store::update_record(paths, kTranscriptionsCollection, id, [&](Json& stored) -> Result<void> {
        // Removes the segments whose source is this track and adds the new ones, so retrying
        // system keeps the mic segments and their naming. This happens only when the stored record
        // has a segments array.
        if (stored.contains("segments") && stored["segments"].is_array()) {
            std::vector<Json> segments;
            for (Json& segment : stored["segments"]) {
                const Json* source = member(segment, "source");
                if (source && source->is_string() && source->get_ref<const std::string&>() == track) continue;
                segments.push_back(std::move(segment));
            }
            for (const Json& segment : done->segments) segments.push_back(segment);
            stt::sort_segments_by_start(segments);
            stored["segments"] = std::move(segments);
        }
        if (done->duration_ms) stored["durationMs"] = *done->duration_ms;
        set_track_status(stored, {{"status", "completed"}});
        // The record completes only when every trackStatuses entry is completed. For example, mic
        // completed and system failed leaves status as it was.
        bool all_completed = true;
        for (const auto& [name, status] : stored["trackStatuses"].items())
            all_completed = all_completed && status.is_object() && status.value("status", "") == "completed";
        const std::string now = local_store::now_timestamp();
        if (all_completed) {
            stored["status"] = "completed";
            stored["progressPhase"] = "completed";
            stored["completedAt"] = now;
        }
        stored["updatedAt"] = now;
        std::vector<Json> segments;
        if (stored.contains("segments") && stored["segments"].is_array())
            segments = stored["segments"].get<std::vector<Json>>();
        // The text is rebuilt from the merged segments as stored, so it matches them, including
        // segments the other track wrote meanwhile.
        stored["transcriptText"] = transcript_of(segments);
        return {};
    });
    if (!merged) {
        // The transcript is lost; the track must not stay "transcribing".
        record_failure(merged.error());
        return fail(std::move(merged.error()));
    }
    // An empty result means the record was deleted while the track was being transcribed.
    if (!*merged) return fail("Local transcription not found");
    return std::move(**merged);
}

}  // namespace quarn::local_transcription
