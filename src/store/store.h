#pragma once
// The local record store: named collections of JSON records, one index.json each in the
// application data folder, read whole and rewritten atomically on every change. Also the shared
// atomic write and time stamp.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/fd.h"
#include "core/result.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::local_store {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Result<fs::path> ensure_app_data_dir(const platform::Paths& paths);
Result<fs::path> collection_index_path(const platform::Paths& paths, std::string_view collection);

// The whole file as UTF-8 text; none when it does not exist. Text that is not valid UTF-8 is an error.
Result<std::optional<std::string>> read_utf8_file(const fs::path& file);
// The whole file's bytes; none when it does not exist.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& file);
// Renames an unreadable file to "<name>.corrupt-<local %Y%m%d-%H%M%S>" beside it, never over an
// earlier backup (it adds "-1", "-2", ...); the result is the backup's path.
Result<fs::path> preserve_unreadable(const fs::path& file);

Result<std::vector<Json>> read_records(const fs::path& file);
Result<void> write_records(const fs::path& file, const std::vector<Json>& records);

Result<std::vector<Json>> list_records(const platform::Paths& paths, std::string_view collection);
// The same records as one JSON array text in the collection file's form, for answers that pass
// them on as they stand (no tree is built per record).
Result<std::string> list_records_text(const platform::Paths& paths, std::string_view collection);
Result<std::optional<Json>> find_record(const platform::Paths& paths, std::string_view collection, std::string_view id);
Result<Json> upsert_record(const platform::Paths& paths, std::string_view collection, Json record);
Result<std::optional<Json>> patch_record(const platform::Paths& paths, std::string_view collection,
                                         std::string_view id, const Json& patch);
Result<void> delete_record(const platform::Paths& paths, std::string_view collection, std::string_view id);
// Changes the first record with that id in place while the collection is locked, so the change
// is made to what is stored at that moment and no other writer's change is lost. `change` may
// refuse (its error is the answer, nothing is written). None, without writing, when no record
// has the id. patch_record is this with a shallow merge.
using RecordChange = std::function<Result<void>(Json& record)>;
Result<std::optional<Json>> update_record(const platform::Paths& paths, std::string_view collection,
                                          std::string_view id, const RecordChange& change);

// How long taking a collection's lock may wait before it fails.
inline constexpr std::chrono::milliseconds kCollectionLockWait{30'000};

class CollectionLock;
// Serialises read-modify-write cycles on one collection file: a mutex per file within this
// process and an advisory lock (flock) on "<file>.lock" beside it across processes. The record
// operations take it; callers that read and write a collection themselves must too (and must not
// call the record operations while holding it). Fails after `wait` with the time in the text.
Result<CollectionLock> lock_collection(const fs::path& file, std::chrono::milliseconds wait = kCollectionLockWait);

class CollectionLock {
public:
    CollectionLock(CollectionLock&& other) noexcept;
    CollectionLock& operator=(CollectionLock&& other) noexcept;
    ~CollectionLock();
    // Releases the collection before the end of the scope.
    void unlock();

private:
    friend Result<CollectionLock> lock_collection(const fs::path&, std::chrono::milliseconds);
    CollectionLock(std::unique_lock<std::timed_mutex> thread_lock, core::UniqueFd file_lock);

    std::unique_lock<std::timed_mutex> m_thread_lock;
    core::UniqueFd m_file_lock;  // flock is held while it is open
};

// Stable sort by createdAt, newest first; records without a createdAt string last, in stored order.
void sort_records_by_created_at(std::vector<Json>& records);

// Writes bytes to "<name>.<pid>-<counter>.tmp" beside path, syncs it and renames it over path.
Result<void> write_atomic(const fs::path& path, std::string_view bytes);
// The same through a sibling whose extension is replaced by tmp_extension
// ("session.json" with "json.tmp" goes through "session.json.tmp").
Result<void> write_atomic_via(const fs::path& path, std::string_view bytes, std::string_view tmp_extension);
// Removes the "<name>.<pid>-<counter>.tmp" files of atomic writes whose process no longer runs,
// in folder and up to three folders below it; the result is how many went.
std::size_t remove_stale_temporaries(const fs::path& folder);

// The collection file form: two-space indent, sorted keys, minimal escaping, UTF-8 unescaped,
// no trailing newline. Fails on text that is not valid UTF-8 and on nesting deeper than the store reads.
Result<std::string> to_pretty_json(const Json& value);

// Now in UTC as RFC 3339 with milliseconds and "Z" (2025-03-07T09:05:03.123Z).
std::string now_timestamp();

}  // namespace quarn::local_store
