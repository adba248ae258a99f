// One synchronisation run: push the queued operations (with their media), pull the change feed
// page by page, then save the account's files and write the affected notes locally. One run at a
// time; the account's files are read and written under their lock, and changes that local saves
// queued while the run talked to the service win over the run's view of those notes.

#include <mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "inspiration/inspiration.h"
#include "inspiration_cloud/api_client.h"
#include "inspiration_cloud/sync.h"
#include "logging/logging.h"
#include "store/store.h"

namespace quarn::inspiration_cloud {
namespace {

constexpr std::string_view kLog = "inspiration_cloud";

// Serialises whole runs within this process; the account files are also locked separately for each
// phase.
std::mutex g_sync;

// Returns a pointer into list that becomes invalid once list changes.
const Json* find_by(const std::vector<Json>& list, const char* key, std::string_view id) {
    for (const Json& element : list)
        if (member_is(element, key, id)) return &element;
    return nullptr;
}

// State of one run. cache and ops are working copies loaded at the start, and snapshot is the
// queue as loaded, used at the end to spot edits the hooks made meanwhile. applied and deleted
// collect the ids to write locally, paused becomes "auth" on an unauthorized answer, and error
// holds a failure text.
struct Run {
    const platform::Paths& paths;
    fs::path account;
    CloudApiClient client;
    CloudCache cache;
    std::vector<Json> ops;
    std::vector<Json> snapshot;
    std::vector<std::string> applied;
    std::vector<std::string> deleted;
    int conflicts = 0;
    std::optional<std::string> paused;
    std::optional<std::string> error;

    // Only the first error is kept; later calls are ignored.
    void set_error(std::string text) {
        if (!error) error = std::move(text);
    }

    // False when the upload failed; its text replaces any earlier error.
    bool upload(const std::string& entity) {
        // A note missing from the cache has nothing to upload, which counts as success.
        const Json* record = find_by(cache.records, "id", entity);
        if (!record) return true;
        auto uploaded = upload_media(paths, account, client, *record);
        // Assigns directly, so a media failure replaces any earlier error text.
        if (!uploaded) error = "media upload failed: " + uploaded.error();
        return uploaded.has_value();
    }

    // False when the push stops here.
    bool push(const Json& operation) {
        const std::string entity = member_text(operation, "entityId");
        const std::string kind = member_text(operation, "kind");
        const std::string operation_id = member_text(operation, "operationId");
        // Media goes first for creates and updates. A failed upload stops the push and leaves this
        // op queued.
        if (kind != "delete" && !upload(entity)) return false;
        const Json* record = find_by(cache.records, "id", entity);
        // A missing or non-integer baseVersion is sent as 0.
        const std::int64_t base_version = int64_of(operation.value("baseVersion", Json())).value_or(0);
        const Json payload = operation.value("payload", Json::object());
        std::optional<std::expected<Json, CloudError>> answer;
        const std::string path_id = core::percent_encode(entity);
        if (kind == "create") {
            answer = client.send({"POST", "/v1/inspirations", operation_id, payload.is_null() ? Json::object() : payload});
        } else if (kind == "update") {
            // Updates send the current cached record rather than the queued payload, so the newest
            // local content is sent; the payload is used only when the note is not cached.
            Json body = record ? to_server_record(*record) : (payload.is_object() ? payload : Json::object());
            body["baseVersion"] = base_version;
            answer = client.send({"PATCH", "/v1/inspirations/" + path_id, operation_id, std::move(body)});
        } else if (kind == "delete") {
            answer = client.send(
                {"DELETE", fmt::format("/v1/inspirations/{}?baseVersion={}", path_id, base_version), operation_id, std::nullopt});
        }
        // For a kind other than the three above, answer stays empty and the op counts as failed
        // without a warning.
        PushOutcome outcome;
        if (answer && *answer) {
            outcome = {PushOutcome::Kind::accepted, **answer};
        } else if (answer && answer->error().kind == CloudError::Kind::conflict) {
            outcome = {PushOutcome::Kind::conflict, answer->error().current_record};
        } else if (answer && answer->error().kind == CloudError::Kind::unauthorized) {
            outcome = {PushOutcome::Kind::unauthorized, nullptr};
        } else {
            if (answer) logging::warn(kLog, "inspiration push failed: {}", describe_error(answer->error()));
            outcome = {PushOutcome::Kind::failed, nullptr};
        }
        switch (apply_push_result(cache, ops, operation, outcome)) {
            case PushResult::applied:
                applied.push_back(entity);
                // After an accepted create, media is uploaded again. A failure there still sets
                // error and so ends the push.
                if (kind == "create") (void)upload(entity);
                break;
            case PushResult::deleted: deleted.push_back(entity); break;
            case PushResult::conflicted: ++conflicts; break;
            case PushResult::unauthorized: paused = "auth"; break;
            case PushResult::failed: set_error("network unavailable; operations stay pending"); break;
        }
        // Conflicts and applied results let the push go on; an error or an auth pause stops it.
        return !error && !paused;
    }

    void pull() {
        // Resumes from the saved cursor; an empty cursor sends no cursor parameter.
        std::string cursor = cache.cursor;
        for (int page = 0; page < kMaxFeedPages; ++page) {
            const std::string query = cursor.empty() ? std::string() : "?cursor=" + core::percent_encode(cursor);
            auto answer = client.send({"GET", "/v1/sync" + query, std::nullopt, std::nullopt});
            if (!answer) {
                if (answer.error().kind == CloudError::Kind::unauthorized) paused = "auth";
                else set_error(describe_error(answer.error()));
                return;
            }
            const Json& body = *answer;
            std::vector<Json> collected;
            const Json changes = body.is_object() ? body.value("changes", Json()) : Json();
            if (changes.is_array()) {
                for (Json change : changes) {
                    if (!change.is_object()) continue;
                    // Changes for other entity types are dropped here and never reach
                    // apply_change_page.
                    if (change_text(change, "entityType", "entity_type") != "inspiration") continue;
                    const std::string entity = change_text(change, "entityId", "entity_id");
                    // An id that names no note of this computer is never applied.
                    if (!inspiration::usable_id(entity)) continue;
                    // Changes for entities with a queued op, and every change that is not an
                    // upsert, pass through unchanged; apply_change_page skips the queued upserts
                    // and applies the deletes.
                    if (find_by(ops, "entityId", entity) || change.value("op", Json()) != "upsert") {
                        collected.push_back(std::move(change));
                        continue;
                    }
                    // An upsert is applied from the full record, which is fetched separately.
                    auto fetched = client.send({"GET", "/v1/inspirations/" + core::percent_encode(entity), std::nullopt, std::nullopt});
                    if (!fetched) {
                        // The page stops here: the cursor never moves past a change that was not applied.
                        if (fetched.error().kind == CloudError::Kind::unauthorized) paused = "auth";
                        else set_error(describe_error(fetched.error()));
                        return;
                    }
                    change["record"] = from_server_record(*fetched);
                    collected.push_back(std::move(change));
                }
            }
            PageResult page_result = apply_change_page(cache, ops, collected);
            applied.insert(applied.end(), page_result.upserted.begin(), page_result.upserted.end());
            deleted.insert(deleted.end(), page_result.deleted.begin(), page_result.deleted.end());
            auto next = body.is_object() ? body.find("nextCursor") : body.end();
            if (body.is_object() && next == body.end()) next = body.find("next_cursor");
            // The cursor counts as moved only when the answer holds a string next cursor that
            // differs from the current one.
            const bool moved = body.is_object() && next != body.end() && next->is_string() && *next != cursor;
            // The cursor is stored in the cache after every page, so pages already applied stay
            // applied even when a later page fails.
            if (body.is_object() && next != body.end() && next->is_string()) cache.cursor = cursor = *next;
            auto more = body.is_object() ? body.find("hasMore") : body.end();
            if (body.is_object() && more == body.end()) more = body.find("has_more");
            const bool has_more = body.is_object() && more != body.end() && *more == true;
            if (!has_more) return;
            // A feed that says there is more without moving on would be read forever.
            if (!moved) return;
        }
    }

    // Folds in what the hooks queued while the run talked to the service: for every note whose
    // queued operation changed on disk meanwhile, the disk's operation and cached copy win.
    void merge_local_changes(const std::vector<Json>& disk_ops, const CloudCache& disk_cache) {
        std::vector<std::string> entities;
        auto note = [&](const Json& op) {
            const std::string entity = member_text(op, "entityId");
            if (std::ranges::find(entities, entity) == entities.end()) entities.push_back(entity);
        };
        for (const Json& op : snapshot) note(op);
        for (const Json& op : disk_ops) note(op);
        for (const std::string& entity : entities) {
            const Json* before = find_by(snapshot, "entityId", entity);
            const Json* now = find_by(disk_ops, "entityId", entity);
            // Entities whose queued op is the same before and after, absent both times or equal,
            // are left as the run has them.
            if ((before == nullptr) == (now == nullptr) && (!before || *before == *now)) continue;
            auto current = std::ranges::find_if(ops, [&](const Json& op) { return member_is(op, "entityId", entity); });
            // The disk's op replaces the run's op or is added to the queue; when the disk has
            // none, for example after a hook cancelled an unsent create, the run's op is erased.
            if (now && current != ops.end()) *current = *now;
            else if (now) ops.push_back(*now);
            else if (current != ops.end()) ops.erase(current);
            // The disk's cached copy replaces the run's copy, or removes it when the disk has
            // none. The entity also leaves applied, so the run's copy is not written locally.
            // Example: a note pushed and marked synced, then edited during the run, keeps its
            // "local" copy and its new op.
            std::erase_if(cache.records, [&](const Json& r) { return member_is(r, "id", entity); });
            if (const Json* copy = find_by(disk_cache.records, "id", entity)) cache.records.push_back(*copy);
            std::erase(applied, entity);
        }
    }
};

}  // namespace

Result<nlohmann::ordered_json> sync(const platform::Paths& paths, const std::string& token) {
    auto account = TRY(load_active_account(paths));
    if (!account) {
        nlohmann::ordered_json skipped;
        skipped["skipped"] = "unbound";
        return skipped;
    }
    // The stored API base is checked before any request is made.
    TRY(check_api_base(account->api_base));
    Run run{paths, TRY(account_dir(paths, account->user_id)), CloudApiClient(account->api_base, token), {}, {}, {}, {}, {}, 0, {}, {}};
    // Held for the rest of the function: push, pull and the final save.
    std::lock_guard one_run(g_sync);
    {
        // The account lock covers only the load and is released during network work, so hooks can
        // queue local changes meanwhile.
        auto lock = TRY(lock_account(run.account));
        run.cache = load_cache(run.account);
        run.ops = load_ops(run.account);
    }
    // Pushing iterates over the snapshot, because push changes ops.
    run.snapshot = run.ops;
    for (const Json& operation : run.snapshot)
        if (!run.push(operation)) break;
    // The pull is skipped after an auth pause but still runs after a push error.
    if (!run.paused) run.pull();

    {
        auto lock = TRY(lock_account(run.account));
        // The disk state is read again under the lock, so changes queued during the run are merged
        // before saving.
        run.merge_local_changes(load_ops(run.account), load_cache(run.account));
        TRY(save_cache(run.account, run.cache));
        TRY(save_ops(run.account, run.ops));
        TRY(save_status(run.account, {{"lastSyncAt", local_store::now_timestamp()},
                                      {"lastError", run.error ? Json(*run.error) : Json(nullptr)},
                                      {"paused", run.paused.has_value()}}));
        // Local notes are written last, under the account lock; an earlier save failure returns
        // before any local note is written.
        TRY(apply_to_local_store(paths, run.cache, run.applied, run.deleted));
    }
    nlohmann::ordered_json result;
    // appliedChanges and submitted both report the size of applied, which holds both pushed and
    // pulled ids.
    result["appliedChanges"] = run.applied.size();
    result["conflicts"] = run.conflicts;
    result["cursor"] = run.cache.cursor;
    result["deletedChanges"] = run.deleted.size();
    result["error"] = run.error ? nlohmann::ordered_json(*run.error) : nlohmann::ordered_json(nullptr);
    result["paused"] = run.paused ? nlohmann::ordered_json(*run.paused) : nlohmann::ordered_json(nullptr);
    // Counts the ops left after the merge with local changes.
    result["pendingOps"] = run.ops.size();
    result["submitted"] = run.applied.size();
    return result;
}

}  // namespace quarn::inspiration_cloud
