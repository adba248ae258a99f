// Start-up: no record stays "queued" or "transcribing" across a restart, and no track entry
// stays "transcribing" after a track retry that the end of the last run cut off.

#include <nlohmann/json.hpp>

#include "local_transcription/local_transcription.h"
#include "logging/logging.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

constexpr std::string_view kInterrupted = "转写被中断，请重试";

bool text_is(const Json& object, const char* key, std::string_view value) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == value;
}

std::string text_or_unknown(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "?";
}

Json* track_statuses(Json& record) {
    auto found = record.find("trackStatuses");
    return found != record.end() && found->is_object() ? &*found : nullptr;
}

// Marks the track entries still "transcribing" as failed; answers whether any was.
bool fail_interrupted_tracks(Json& record) {
    Json* tracks = track_statuses(record);
    if (!tracks) return false;
    bool changed = false;
    for (auto& [name, entry] : tracks->items()) {
        if (!entry.is_object() || !text_is(entry, "status", "transcribing")) continue;
        entry = Json{{"status", "failed"}, {"error", kInterrupted}};
        changed = true;
    }
    return changed;
}

bool any_track_completed(Json& record) {
    Json* tracks = track_statuses(record);
    if (!tracks) return false;
    for (const auto& entry : *tracks)
        if (entry.is_object() && text_is(entry, "status", "completed")) return true;
    return false;
}

void set_status(Json& record, std::string_view status) {
    record["status"] = status;
    record["progressPhase"] = status;
}

// Answers whether the record changed.
bool recover(Json& record, const std::string& now) {
    if (!record.is_object()) return false;
    bool job_cut_off = text_is(record, "status", "transcribing") || text_is(record, "status", "queued");
    bool track_cut_off = fail_interrupted_tracks(record);
    if (job_cut_off) {
        set_status(record, "failed");
        record["completedAt"] = now;
    } else if (track_cut_off) {
        // As a failed track retry leaves it: failed only when no track completed.
        if (!any_track_completed(record)) set_status(record, "failed");
    } else {
        return false;
    }
    record["error"] = kInterrupted;
    record["updatedAt"] = now;
    return true;
}

}  // namespace

Result<void> recover_interrupted_transcriptions(const platform::Paths& paths) {
    fs::path file = TRY(local_store::collection_index_path(paths, kTranscriptionsCollection));
    auto lock = TRY(local_store::lock_collection(file));
    std::vector<Json> records = TRY(local_store::read_records(file));
    std::string now = local_store::now_timestamp();
    bool changed = false;
    for (Json& record : records) {
        if (!recover(record, now)) continue;
        logging::warn("", "[stt] 启动时标记中断的转写记录：{}（{}）", text_or_unknown(record, "id"),
                      text_or_unknown(record, "title"));
        changed = true;
    }
    if (changed) TRY(local_store::write_records(file, records));
    return {};
}

}  // namespace quarn::local_transcription
