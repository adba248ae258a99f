// The cloud form of a note, the queue of operations with its merge table, the hooks that follow
// local saves and deletes, and the write of pulled changes into `local-inspirations`.

#include <functional>

#include "core/random.h"
#include "inspiration/inspiration.h"
#include "inspiration_cloud/cloud.h"
#include "platform/paths.h"
#include "store/store.h"
#include "vault/vault.h"

namespace quarn::inspiration_cloud {
namespace {

// Returns the stored value whenever the key is present, even when it is null, so the fallback
// applies only to missing keys or non-objects.
Json value_or(const Json& object, const char* key, Json fallback) {
    if (object.is_object())
        if (auto found = object.find(key); found != object.end()) return *found;
    return fallback;
}

// The first of two keys present (even holding null), else the default.
Json either(const Json& object, const char* camel, const char* snake, Json fallback) {
    if (object.is_object()) {
        if (auto found = object.find(camel); found != object.end()) return *found;
        if (auto found = object.find(snake); found != object.end()) return *found;
    }
    return fallback;
}

}  // namespace

// Builds the payload sent to the service from a fixed set of eight fields, with defaults for
// missing ones. Other local fields, such as version, syncState, audio and images, are left out.
Json to_server_record(const Json& local) {
    return {{"id", value_or(local, "id", nullptr)},
            {"text", value_or(local, "text", "")},
            {"tags", value_or(local, "tags", Json::array())},
            {"transcript", value_or(local, "transcript", "")},
            {"transcriptStatus", value_or(local, "transcriptStatus", "none")},
            {"sensitivity", value_or(local, "sensitivity", "normal")},
            {"aiContextEnabled", value_or(local, "aiContextEnabled", true)},
            {"createdAt", value_or(local, "createdAt", nullptr)}};
}

// Maps a service record to local form. Multi-word keys are read as camelCase or snake_case with
// camel preferred, and version defaults to 0. Media fields are not carried over; apply_change_page
// restores them from the cache.
Json from_server_record(const Json& server) {
    return {{"id", value_or(server, "id", nullptr)},
            {"text", value_or(server, "text", "")},
            {"tags", value_or(server, "tags", Json::array())},
            {"transcript", value_or(server, "transcript", "")},
            {"transcriptStatus", either(server, "transcriptStatus", "transcript_status", "none")},
            {"sensitivity", value_or(server, "sensitivity", "normal")},
            {"aiContextEnabled", either(server, "aiContextEnabled", "ai_context_enabled", true)},
            {"createdAt", either(server, "createdAt", "created_at", nullptr)},
            {"updatedAt", either(server, "updatedAt", "updated_at", nullptr)},
            {"version", value_or(server, "version", 0)}};
}

// Replaces the first element whose id matches, else appends. A value with no string id is searched
// with empty text.
void upsert_by_id(std::vector<Json>& list, const Json& value) {
    const Json id = value_or(value, "id", "");
    const std::string text = id.is_string() ? id.get<std::string>() : std::string();
    for (Json& element : list)
        if (member_is(element, "id", text)) {
            element = value;
            return;
        }
    list.push_back(value);
}

// Merges a new operation into a queue that holds one op per entity. A delete after a queued create
// removes that op outright and returns nullopt; any other delete replaces the queued op. An update
// over any queued op, or an upsert over a queued create, only refreshes payload and queuedAt,
// keeping the queued kind, baseVersion and attempts. A create over a queued update or delete
// replaces it. A record without a string id queues nothing.
std::optional<Json> enqueue_op(std::vector<Json>& ops, std::string_view kind, const Json& record) {
    const Json id = value_or(record, "id", nullptr);
    if (!id.is_string()) return std::nullopt;
    const std::string entity = id.get<std::string>();
    const auto version = int64_of(value_or(record, "version", nullptr));
    // baseVersion is the version the edit was made against; a missing or non-integer version gives
    // null.
    const Json base_version = version ? Json(*version) : Json(nullptr);
    auto queued = std::ranges::find_if(ops, [&](const Json& op) { return member_is(op, "entityId", entity); });
    const bool found = queued != ops.end();
    const Json queued_kind = found ? value_or(*queued, "kind", nullptr) : Json(nullptr);
    const Json queued_id = found ? value_or(*queued, "operationId", nullptr) : Json(nullptr);
    // Reusing the queued op's id keeps one operation id per entity across merges; a new op gets
    // "op-" followed by a UUID.
    const std::string operation_id = queued_id.is_string() ? queued_id.get<std::string>() : "op-" + core::new_uuid_v4();

    auto fresh = [&](std::optional<Json> payload) {
        Json op = {{"operationId", operation_id},
                   {"kind", kind},
                   {"entityId", entity},
                   {"baseVersion", base_version},
                   {"queuedAt", local_store::now_timestamp()},
                   {"attempts", 0}};
        // Deletes carry no payload.
        if (payload) op["payload"] = std::move(*payload);
        if (found) {
            *queued = op;
        } else {
            ops.push_back(op);
        }
        return op;
    };
    if (kind == "delete") {
        if (found && queued_kind == "create") {
            ops.erase(queued);
            return std::nullopt;
        }
        return fresh(std::nullopt);
    }
    Json payload = to_server_record(record);
    if (found && (queued_kind == "create" || kind == "update")) {
        (*queued)["payload"] = std::move(payload);
        (*queued)["queuedAt"] = local_store::now_timestamp();
        return *queued;
    }
    return fresh(std::move(payload));
}

namespace {

// Runs change on the bound account's queue and cache under the account's lock and saves both
// (the queue first); nothing while no account is bound.
Result<void> change_queue(const platform::Paths& paths,
                          const std::function<void(std::vector<Json>& ops, CloudCache& cache)>& change) {
    // Without a bound account, local saves and deletes queue nothing and succeed.
    auto account = TRY(load_active_account(paths));
    if (!account) return {};
    const fs::path folder = TRY(account_dir(paths, account->user_id));
    // The lock lives until return, so both saves happen while it is held.
    auto lock = TRY(lock_account(folder));
    CloudCache cache = load_cache(folder);
    std::vector<Json> ops = load_ops(folder);
    change(ops, cache);
    // When saving the queue fails, the cache is not saved.
    TRY(save_ops(folder, ops));
    return save_cache(folder, cache);
}

}  // namespace

// Runs after each local save. A record whose integer version is above 0 is queued as an update,
// any other as a create. The cached copy gets version 0 if it has none, and syncState "local"
// unless it is already in conflict, which keeps the conflict mark across local edits.
Result<void> queue_upsert_op(const platform::Paths& paths, const Json& record) {
    return change_queue(paths, [&](std::vector<Json>& ops, CloudCache& cache) {
        const auto version = int64_of(value_or(record, "version", nullptr));
        enqueue_op(ops, version && *version > 0 ? "update" : "create", record);
        Json copy = record;
        if (copy.is_object()) {
            if (!copy.contains("version")) copy["version"] = 0;
            if (copy.value("syncState", Json()) != "conflict") copy["syncState"] = "local";
        }
        upsert_by_id(cache.records, copy);
    });
}

// Uses the cached copy when there is one, so the delete carries its version as baseVersion.
// Otherwise only the id is known, and baseVersion is null.
Result<void> queue_delete_op(const platform::Paths& paths, std::string_view id) {
    return change_queue(paths, [&](std::vector<Json>& ops, CloudCache& cache) {
        Json record = {{"id", id}};
        for (const Json& cached : cache.records)
            if (member_is(cached, "id", id)) {
                record = cached;
                break;
            }
        // When enqueue_op cancels an unsent create, nothing stays queued; the record leaves the
        // cache in both cases.
        enqueue_op(ops, "delete", record);
        std::erase_if(cache.records, [&](const Json& cached) { return member_is(cached, "id", id); });
    });
}

Result<void> apply_to_local_store(const platform::Paths& paths, const CloudCache& cache,
                                  const std::vector<std::string>& upserted, const std::vector<std::string>& deleted) {
    if (upserted.empty() && deleted.empty()) return {};
    const fs::path index = TRY(local_store::collection_index_path(paths, inspiration::kCollection));
    auto lock = TRY(local_store::lock_collection(index));
    std::vector<Json> records = TRY(local_store::read_records(index));
    // Ids no longer in the cache are skipped, and the server-side conflict fields are stripped
    // before the note is written locally.
    for (const std::string& id : upserted) {
        auto cached = std::ranges::find_if(cache.records, [&](const Json& record) { return member_is(record, "id", id); });
        if (cached == cache.records.end()) continue;
        Json copy = *cached;
        if (copy.is_object()) {
            copy.erase("serverRecord");
            copy.erase("serverVersion");
        }
        auto local = std::ranges::find_if(records, [&](const Json& record) { return member_is(record, "id", id); });
        if (local != records.end()) *local = std::move(copy);
        else records.push_back(std::move(copy));
    }
    for (const std::string& id : deleted) {
        std::erase_if(records, [&](const Json& record) { return member_is(record, "id", id); });
        // A server id that names no folder of its own ("..", separators, nothing) removes no files.
        if (!inspiration::usable_id(id)) continue;
        if (auto folder = inspiration::media_dir(paths, id)) {
            std::error_code ignored;
            // Errors while removing the note's media folder are ignored.
            fs::remove_all(*folder, ignored);
        }
        vault::remove_entry(paths, id, "Journal", inspiration::folder_name(id));
    }
    // The records are written once, after all changes, while the collection lock is still held.
    return local_store::write_records(index, records);
}

}  // namespace quarn::inspiration_cloud
