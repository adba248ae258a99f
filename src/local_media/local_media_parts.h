#pragma once
// The steps of answering a local-media request, each in a file of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/result.h"
#include "local_media/local_media.h"

namespace quarn::local_media {

namespace fs = std::filesystem;

// The media id and the optional asset name after its first "/".
struct MediaId {
    std::string id;
    std::optional<std::string> asset;
};

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", and not "." or ".." (those would
// step out of the folder they are joined to).
bool is_safe_name(std::string_view name);

// Takes the id out of a URI's path (or a bare path): percent-decoded, read as UTF-8 with
// replacement, split at the first "/". Errors are the reasons of a 404.
Result<MediaId> parse_media_id(std::string_view uri);

// What a record says about its media: a transcription's "sourcePath" and the files its
// "trackManifest" lists, an inspiration's "audio" "file". Members that are not text are left out.
struct MediaRecord {
    std::optional<std::string> source_path;
    std::vector<std::string> track_files;
    std::optional<std::string> audio_file;
};

// The media of collection files' records by id, kept parsed and read again only when the file
// changed. A file changed less than `settle` before it was read is read again at every lookup:
// a later change may carry the same time stamps, as files are stamped with a clock that ticks
// every few milliseconds. Stamps without a fraction of a second come from a file system that
// keeps whole seconds (or two), and wait kSettleWholeSeconds at least. One entry per collection
// file ever asked for.
class MediaRecords {
public:
    static constexpr std::chrono::nanoseconds kSettle = std::chrono::milliseconds(50);
    static constexpr std::chrono::nanoseconds kSettleWholeSeconds = std::chrono::seconds(3);

    explicit MediaRecords(std::chrono::nanoseconds settle = kSettle);
    ~MediaRecords();
    MediaRecords(const MediaRecords&) = delete;
    MediaRecords& operator=(const MediaRecords&) = delete;

    // The one that every request of the process shares.
    static MediaRecords& shared();

    // The first record with this id in the collection file `index` as it is stored now; fails
    // with "Unknown local media id" when there is none or no file (which is not created).
    Result<MediaRecord> find(const fs::path& index, std::string_view id);

    // How many times a collection file was read and parsed.
    std::uint64_t file_reads() const { return m_file_reads.load(); }

private:
    struct Stamp;
    struct Collection;

    std::chrono::nanoseconds m_settle;
    std::mutex m_mutex;  // guards the map; each collection has a lock of its own
    std::map<std::string, std::shared_ptr<Collection>, std::less<>> m_collections;
    std::atomic<std::uint64_t> m_file_reads{0};
};

// The file the id names, never outside the staging folder, the inspiration's media folder or
// the record's session folder.
Result<fs::path> resolve_media_path(const platform::Paths& paths, const MediaId& id);

struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool is_range = false;
};
// The bytes to send of a file of `size` (at least 1) for the `range` header value, read leniently.
Span span_for_range(std::optional<std::string_view> range, std::uint64_t size);

std::string_view content_type_for(const fs::path& file);

// A body reading [offset, offset + length) of the open file fd, which it keeps; the first piece
// is read at once so that a file that cannot be read is found before the status is sent.
Result<std::unique_ptr<MediaBody>> open_file_body(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length);

}  // namespace quarn::local_media
