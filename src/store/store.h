#pragma once
// The local record store: named collections of JSON records, one index.json each in the
// application data folder, read whole and rewritten atomically on every change. Also the shared
// atomic write and time stamp.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::local_store {

namespace fs = std::filesystem;
using Json = nlohmann::json;

Result<fs::path> ensure_app_data_dir(const platform::Paths& paths);
Result<fs::path> collection_index_path(const platform::Paths& paths, std::string_view collection);

Result<std::vector<Json>> read_records(const fs::path& file);
Result<void> write_records(const fs::path& file, const std::vector<Json>& records);

Result<std::vector<Json>> list_records(const platform::Paths& paths, std::string_view collection);
Result<std::optional<Json>> find_record(const platform::Paths& paths, std::string_view collection, std::string_view id);
Result<Json> upsert_record(const platform::Paths& paths, std::string_view collection, Json record);
Result<std::optional<Json>> patch_record(const platform::Paths& paths, std::string_view collection,
                                         std::string_view id, const Json& patch);
Result<void> delete_record(const platform::Paths& paths, std::string_view collection, std::string_view id);

// Serialises read-modify-write cycles on one collection file within this process; the record
// operations take it, and callers that read and write a collection themselves should too (but
// must not call the record operations while holding it: it is not recursive).
[[nodiscard]] std::unique_lock<std::mutex> lock_collection(const fs::path& file);

// Stable sort by createdAt, newest first; records without a createdAt string last, in stored order.
void sort_records_by_created_at(std::vector<Json>& records);

// Writes bytes to "<name>.<pid>-<counter>.tmp" beside path, syncs it and renames it over path.
Result<void> write_atomic(const fs::path& path, std::string_view bytes);
// The same through a sibling whose extension is replaced by tmp_extension
// ("session.json" with "json.tmp" goes through "session.json.tmp").
Result<void> write_atomic_via(const fs::path& path, std::string_view bytes, std::string_view tmp_extension);

// The collection file form: two-space indent, sorted keys, minimal escaping, UTF-8 unescaped,
// no trailing newline. Fails on text that is not valid UTF-8.
Result<std::string> to_pretty_json(const Json& value);

// Now in UTC as RFC 3339 with milliseconds and "Z" (2025-03-07T09:05:03.123Z).
std::string now_timestamp();

}  // namespace quarn::local_store
