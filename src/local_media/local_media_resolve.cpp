/*
 * Maps a parsed MediaId to a file path under one of three roots, chosen by the id's prefix.
 * "staging:" ids name a file in the inspiration staging folder. "inspiration:" ids name a folder
 * under the inspirations media folder and take the file from the asset or from the record's audio
 * file. Any other id is looked up as a transcription, whose record gives the source path and the
 * track files it allows. Records come from MediaRecords::shared(), so repeated lookups reuse the
 * parsed collection files.
 */
#include <algorithm>

#include "local_media/local_media_parts.h"
#include "platform/paths.h"
#include "storage/storage.h"

namespace quarn::local_media {
namespace {

constexpr std::string_view kStagingPrefix = "staging:";
constexpr std::string_view kInspirationPrefix = "inspiration:";

fs::path collection_index(const fs::path& data, std::string_view collection) {
    return data / collection / "index.json";
}

Result<fs::path> inspiration_file(const platform::Paths& paths, const fs::path& data, const MediaId& media) {
    // The folder is the id after the prefix; it is vetted so it cannot step out of the media
    // folder.
    const std::string_view folder = std::string_view(media.id).substr(kInspirationPrefix.size());
    if (!is_safe_name(folder)) return fail("Unsafe local media asset name");
    std::string file;
    if (media.asset) {
        file = *media.asset;
    } else {
        MediaRecord record = TRY(MediaRecords::shared().find(collection_index(data, "local-inspirations"), media.id));
        if (!record.audio_file || !is_safe_name(*record.audio_file)) return fail("Missing audio file");
        file = std::move(*record.audio_file);
    }
    fs::path media_folder = TRY(storage::media_dir(paths, storage::MediaKind::Inspirations));
    return media_folder / folder / file;
}

Result<fs::path> transcription_file(const fs::path& data, const MediaId& media) {
    MediaRecord record = TRY(MediaRecords::shared().find(collection_index(data, "local-transcriptions"), media.id));
    if (!record.source_path) return fail("Missing source path");
    // With no asset, the record's sourcePath is returned as the record stores it.
    if (!media.asset) return fs::path(*record.source_path);
    // A track is served only if the record's manifest lists it under that exact name;
    // parse_media_id has already vetted it as a safe name.
    if (std::ranges::find(record.track_files, *media.asset) == record.track_files.end())
        return fail("Unknown recording track");
    fs::path session = fs::path(*record.source_path).parent_path();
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

}  // namespace quarn::local_media
