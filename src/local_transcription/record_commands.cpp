// The record commands: list, get and delete stored transcriptions, and the local-media addresses
// the web view plays them from.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "local_media/local_media.h"
#include "local_transcription/local_transcription.h"
#include "storage/storage.h"
#include "store/store.h"

namespace quarn::local_transcription {
namespace {

constexpr std::string_view kMediaBase = "local-media://localhost/";

// Every byte but an ASCII letter or digit as %XX: the scheme decodes the id and file name exactly.
std::string encode_part(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

const std::string* text_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

std::string version_of(const Json& record) {
    const std::string* updated = text_member(record, "updatedAt");
    return encode_part(updated ? *updated : std::string());
}

Result<std::optional<Json>> find_transcription(const platform::Paths& paths, std::string_view id) {
    return local_store::find_record(paths, kTranscriptionsCollection, id);
}

}  // namespace

std::string local_media_url(std::string_view id) { return fmt::format("{}{}", kMediaBase, encode_part(id)); }

Result<Json> transcription_list(const platform::Paths& paths) {
    return Json(TRY(local_store::list_records(paths, kTranscriptionsCollection)));
}

Result<Json> transcription_get(const platform::Paths& paths, std::string_view id) {
    auto record = TRY(find_transcription(paths, id));
    return record ? std::move(*record) : Json(nullptr);
}

Result<void> transcription_delete(const platform::Paths& paths, std::string_view id) {
    auto record = TRY(find_transcription(paths, id));
    if (record) {
        // The session's folder goes first: when it cannot go, the record stays to say it exists.
        if (const std::string* session = text_member(*record, "liveSessionId"))
            TRY(storage::delete_live_session_dir(paths, *session));
    }
    return local_store::delete_record(paths, kTranscriptionsCollection, id);
}

Result<Json> transcription_audio_url(const platform::Paths& paths, std::string_view id) {
    auto record = TRY(find_transcription(paths, id));
    if (!record) return Json(nullptr);
    return fmt::format("{}?v={}", local_media_url(id), version_of(*record));
}

Result<Json> transcription_track_audio_url(const platform::Paths& paths, std::string_view id, std::string_view file) {
    auto record = TRY(find_transcription(paths, id));
    if (!record) return Json(nullptr);
    if (!local_media::manifest_lists_track(*record, file)) return fail("Unknown recording track");
    return fmt::format("{}/{}?v={}", local_media_url(id), encode_part(file), version_of(*record));
}

}  // namespace quarn::local_transcription
