#include <nlohmann/json.hpp>

#include "local_media/local_media_parts.h"
#include "platform/paths.h"
#include "storage/storage.h"
#include "store/store.h"

namespace quarn::local_media {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kStagingPrefix = "staging:";
constexpr std::string_view kInspirationPrefix = "inspiration:";

// The first record whose id is this text; the collection is read afresh and never created.
Result<Json> find_record(const fs::path& data, std::string_view collection, std::string_view id) {
    std::vector<Json> records = TRY(local_store::read_records(data / collection / "index.json"));
    for (Json& record : records) {
        auto found = record.find("id");
        if (record.is_object() && found != record.end() && found->is_string() && found->get_ref<const std::string&>() == id)
            return std::move(record);
    }
    return fail("Unknown local media id");
}

const std::string* string_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

Result<fs::path> inspiration_file(const platform::Paths& paths, const fs::path& data, const MediaId& media) {
    const std::string_view folder = std::string_view(media.id).substr(kInspirationPrefix.size());
    if (!is_safe_name(folder)) return fail("Unsafe local media asset name");
    std::string file;
    if (media.asset) {
        file = *media.asset;
    } else {
        Json record = TRY(find_record(data, "local-inspirations", media.id));
        auto audio = record.find("audio");
        const std::string* memo = audio == record.end() ? nullptr : string_member(*audio, "file");
        if (!memo || !is_safe_name(*memo)) return fail("Missing audio file");
        file = *memo;
    }
    fs::path media_folder = TRY(storage::media_dir(paths, storage::MediaKind::Inspirations));
    return media_folder / folder / file;
}

Result<fs::path> transcription_file(const fs::path& data, const MediaId& media) {
    Json record = TRY(find_record(data, "local-transcriptions", media.id));
    const std::string* source = string_member(record, "sourcePath");
    if (!source) return fail("Missing source path");
    if (!media.asset) return fs::path(*source);
    if (!manifest_lists_track(record, *media.asset)) return fail("Unknown recording track");
    fs::path session = fs::path(*source).parent_path();
    if (session.empty()) return fail("Missing session directory");
    return session / *media.asset;
}

}  // namespace

Result<fs::path> resolve_media_path(const platform::Paths& paths, const MediaId& media) {
    const fs::path data = TRY(paths.app_data_dir());
    if (media.id.starts_with(kStagingPrefix)) {
        const std::string_view name = std::string_view(media.id).substr(kStagingPrefix.size());
        if (!is_safe_name(name)) return fail("Unsafe local media asset name");
        return TRY(storage::inspiration_staging_path(paths)) / name;
    }
    if (media.id.starts_with(kInspirationPrefix)) return inspiration_file(paths, data, media);
    return transcription_file(data, media);
}

bool manifest_lists_track(const nlohmann::json& record, std::string_view file) {
    if (!record.is_object()) return false;
    auto manifest = record.find("trackManifest");
    if (manifest == record.end() || !manifest->is_object()) return false;
    auto tracks = manifest->find("tracks");
    if (tracks == manifest->end() || !tracks->is_array()) return false;
    for (const nlohmann::json& track : *tracks) {
        const std::string* name = string_member(track, "file");
        if (name && *name == file) return true;
    }
    return false;
}

}  // namespace quarn::local_media
