#pragma once
// Inspiration notes in the maker's cloud service: the bound account and its files (cache, queue of
// operations, status, conflicts, media index), the queue that follows local saves and deletes, the
// service's client, the media upload and the synchronisation run with its merge rules.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "store/store.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::inspiration_cloud {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---- Account and files ----

struct ActiveAccount {
    std::string user_id;
    std::string api_base;
    std::string verified_at;
};

struct CloudCache {
    std::vector<Json> records;
    std::vector<Json> tombstones;
    std::string cursor;
};

// <data>/inspiration-cloud, created.
Result<fs::path> cloud_dir(const platform::Paths& paths);
// <cloud>/accounts/<sha256 of the user id>, created.
Result<fs::path> account_dir(const platform::Paths& paths, std::string_view user_id);

// One lock for an account's files, within the process and across processes: the queue hooks and
// the synchronisation run hold it for each read-modify-write of them.
Result<local_store::CollectionLock> lock_account(const fs::path& account);

Result<std::optional<ActiveAccount>> load_active_account(const platform::Paths& paths);
Result<void> save_active_account(const platform::Paths& paths, const ActiveAccount& account);
Result<void> clear_active_account(const platform::Paths& paths);

// Loaders never fail: a missing or damaged file reads as empty.
CloudCache load_cache(const fs::path& account);
std::vector<Json> load_ops(const fs::path& account);
std::vector<Json> load_media_index(const fs::path& account);
Json load_status(const fs::path& account);
std::size_t count_conflicts(const fs::path& account);

Result<void> save_cache(const fs::path& account, const CloudCache& cache);
Result<void> save_ops(const fs::path& account, const std::vector<Json>& ops);
Result<void> save_media_index(const fs::path& account, const std::vector<Json>& index);
// Merges the keys of an object into status.json.
Result<void> save_status(const fs::path& account, const Json& patch);

// The token of every run goes to the base address: https, or plain http to this computer only.
Result<void> check_api_base(std::string_view base);

// The status object: {bound: false, paused: false} without an account.
Result<nlohmann::ordered_json> sync_status(const platform::Paths& paths);
Result<nlohmann::ordered_json> bind_account(const platform::Paths& paths, std::string_view user_id,
                                            std::string_view api_base);
Result<void> unbind_account(const platform::Paths& paths);

// ---- Record form and queue ----

Json to_server_record(const Json& local);
Json from_server_record(const Json& server);
// Merges one operation ("create", "update" or "delete") of the record into the queue; the
// operation as it now stands, none when nothing is queued.
std::optional<Json> enqueue_op(std::vector<Json>& ops, std::string_view kind, const Json& record);
void upsert_by_id(std::vector<Json>& list, const Json& value);
// The id and sync state a cached record shows; none when its id is not text.
std::optional<std::pair<std::string, Json>> record_sync_state(const Json& record);
// The hooks of local saves and deletes; nothing while no account is bound.
Result<void> queue_upsert_op(const platform::Paths& paths, const Json& record);
Result<void> queue_delete_op(const platform::Paths& paths, std::string_view id);
// Writes the cached records of the upserted ids into `local-inspirations` and removes the
// deleted ones with their media folders and vault notes.
Result<void> apply_to_local_store(const platform::Paths& paths, const CloudCache& cache,
                                  const std::vector<std::string>& upserted, const std::vector<std::string>& deleted);

// Whether value is an object whose member `key` is the text `text`.
bool member_is(const Json& value, const char* key, std::string_view text);
// The member as text; empty when absent or not text.
std::string member_text(const Json& value, const char* key);

// An integer that fits a signed 64-bit number.
std::optional<std::int64_t> int64_of(const Json& value);

}  // namespace quarn::inspiration_cloud
