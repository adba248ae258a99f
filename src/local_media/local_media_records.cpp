// What the collections' records say about their media, kept parsed between requests: a media
// element seeks with a request per range, and each would otherwise parse the whole collection.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <nlohmann/json.hpp>

#include "local_media/local_media_parts.h"
#include "store/store.h"

namespace quarn::local_media {
namespace {

using Json = nlohmann::json;

const std::string* string_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The "tracks" array of the record's trackManifest, or null.
const Json* manifest_tracks(const Json& record) {
    if (!record.is_object()) return nullptr;
    auto manifest = record.find("trackManifest");
    if (manifest == record.end() || !manifest->is_object()) return nullptr;
    auto tracks = manifest->find("tracks");
    return tracks != manifest->end() && tracks->is_array() ? &*tracks : nullptr;
}

MediaRecord media_record_of(const Json& record) {
    MediaRecord media;
    if (const std::string* source = string_member(record, "sourcePath")) media.source_path = *source;
    if (const Json* tracks = manifest_tracks(record))
        for (const Json& track : *tracks)
            if (const std::string* file = string_member(track, "file")) media.track_files.push_back(*file);
    auto audio = record.find("audio");
    if (audio != record.end())
        if (const std::string* file = string_member(*audio, "file")) media.audio_file = *file;
    return media;
}

std::chrono::nanoseconds since_epoch(const timespec& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

}  // namespace

// The file as it was when its records were read: a write replaces it (another inode) or changes
// its size or times, and any change moves the change time.
struct MediaRecords::Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::chrono::nanoseconds modified{};
    std::chrono::nanoseconds changed{};

    explicit Stamp(const struct stat& info)
        : device(info.st_dev),
          inode(info.st_ino),
          size(info.st_size),
          modified(since_epoch(info.st_mtim)),
          changed(since_epoch(info.st_ctim)) {}
    bool operator==(const Stamp&) const = default;
};

struct MediaRecords::Collection {
    std::mutex mutex;  // held while the file is read, so concurrent requests wait for one read
    std::optional<Stamp> stamp;
    // Whether a later change is sure to show in the stamp: file systems stamp with a coarse clock,
    // so a change made soon after the last one may carry the same times.
    bool settled = false;
    std::map<std::string, MediaRecord, std::less<>> by_id;
};

MediaRecords::MediaRecords(std::chrono::nanoseconds settle) : m_settle(settle) {}

MediaRecords::~MediaRecords() = default;

MediaRecords& MediaRecords::shared() {
    // Never destroyed: a request may still be answered while the process exits.
    static MediaRecords* const records = new MediaRecords();
    return *records;
}

Result<MediaRecord> MediaRecords::find(const fs::path& index, std::string_view id) {
    std::shared_ptr<Collection> collection;
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_collections[index.string()];
        if (!slot) slot = std::make_shared<Collection>();
        collection = slot;
    }
    std::lock_guard lock(collection->mutex);
    struct stat info {};
    if (::stat(index.c_str(), &info) != 0) {
        const int error = errno;
        collection->stamp.reset();
        collection->by_id.clear();
        // A collection that was never written has no records; it is not created.
        if (error == ENOENT) return fail("Unknown local media id");
        return fail(os_error_text(error));
    }
    const Stamp stamp(info);
    if (!collection->settled || collection->stamp != stamp) {
        collection->stamp.reset();
        collection->by_id.clear();
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        m_file_reads.fetch_add(1);
        std::vector<Json> records = TRY(local_store::read_records(index));
        for (const Json& record : records) {
            const std::string* record_id = string_member(record, "id");
            // The first record with an id is the one served, as a scan from the start finds it.
            if (record_id) collection->by_id.try_emplace(*record_id, media_record_of(record));
        }
        collection->stamp = stamp;
        const std::chrono::nanoseconds latest = std::max(stamp.modified, stamp.changed);
        const bool whole_seconds = latest % std::chrono::seconds(1) == std::chrono::nanoseconds::zero();
        collection->settled = now - latest > (whole_seconds ? std::max(m_settle, kSettleWholeSeconds) : m_settle);
    }
    auto found = collection->by_id.find(id);
    if (found == collection->by_id.end()) return fail("Unknown local media id");
    return found->second;
}

bool manifest_lists_track(const nlohmann::json& record, std::string_view file) {
    const Json* tracks = manifest_tracks(record);
    if (!tracks) return false;
    for (const Json& track : *tracks) {
        const std::string* name = string_member(track, "file");
        if (name && *name == file) return true;
    }
    return false;
}

}  // namespace quarn::local_media
