// How the service's answers change the loaded cache and queue: one pushed operation's outcome,
// and one page of the change feed. Nothing is sent or saved here.

#include "inspiration_cloud/sync.h"
#include "store/store.h"

namespace quarn::inspiration_cloud {
namespace {

// Linear search that returns a pointer into cache.records; the pointer stays valid only until
// records is next erased from or grows.
Json* cached(CloudCache& cache, std::string_view id) {
    for (Json& record : cache.records)
        if (member_is(record, "id", id)) return &record;
    return nullptr;
}

}  // namespace

// The camelCase key wins whenever it is present, and snake_case is tried only when it is absent. A
// camel value that is not a string gives empty text without trying snake. Example:
// {"entity_id":"a"} gives "a", but {"entityId":5,"entity_id":"a"} gives "".
std::string change_text(const Json& change, const char* camel, const char* snake) {
    if (!change.is_object()) return {};
    auto found = change.find(camel);
    if (found == change.end()) found = change.find(snake);
    return found != change.end() && found->is_string() ? found->get<std::string>() : std::string();
}

PushResult apply_push_result(CloudCache& cache, std::vector<Json>& ops, const Json& operation, const PushOutcome& outcome) {
    const Json entity_value = operation.is_object() ? operation.value("entityId", Json()) : Json();
    const std::string entity = entity_value.is_string() ? entity_value.get<std::string>() : std::string();
    // Removes every queued op for this entity, not only the operation that was pushed.
    auto drop_ops = [&] { std::erase_if(ops, [&](const Json& op) { return member_is(op, "entityId", entity); }); };
    switch (outcome.kind) {
        case PushOutcome::Kind::accepted: {
            drop_ops();
            if (operation.value("kind", Json()) == "delete") {
                std::erase_if(cache.records, [&](const Json& record) { return member_is(record, "id", entity); });
                // A tombstone from an accepted delete carries the local time and no version,
                // unlike the tombstones the feed adds.
                cache.tombstones.push_back({{"entityId", entity}, {"at", local_store::now_timestamp()}});
                return PushResult::deleted;
            }
            // Only a note still in the cache is updated; an accepted push for an uncached note
            // changes nothing beyond the queue.
            if (Json* record = cached(cache, entity)) {
                if (outcome.value.is_object()) {
                    // An object answer sets the version from the answer when it has one. Otherwise
                    // the existing version is kept, or set to null when the record had none.
                    if (outcome.value.contains("version")) (*record)["version"] = outcome.value["version"];
                    else if (!record->contains("version")) (*record)["version"] = nullptr;
                } else {
                    // A non-object answer bumps the local version by one, and starts at 1 when it
                    // is missing, not an integer or already INT64_MAX. Example: local version 4
                    // becomes 5.
                    auto version = int64_of(record->value("version", Json()));
                    (*record)["version"] = version && *version < INT64_MAX ? *version + 1 : 1;
                }
                (*record)["syncState"] = "synced";
            }
            return PushResult::applied;
        }
        // A conflict also drops the queued op, so the local edit is not pushed again. The cached
        // record keeps its local content, is marked "conflict", and stores the server's record
        // beside it.
        case PushOutcome::Kind::conflict:
            drop_ops();
            if (Json* record = cached(cache, entity)) {
                (*record)["syncState"] = "conflict";
                // serverVersion falls back to 0 when the server's record has no version.
                if (outcome.value.is_object()) {
                    (*record)["serverVersion"] = outcome.value.value("version", Json(0));
                    (*record)["serverRecord"] = outcome.value;
                }
            }
            return PushResult::conflicted;
        // Unauthorized leaves both the queue and the cache untouched, so the same op is pushed on
        // the next run.
        case PushOutcome::Kind::unauthorized: return PushResult::unauthorized;
        case PushOutcome::Kind::failed:
            // A failure keeps the ops and adds one attempt to each op for this entity; a missing
            // or non-integer count starts from 0.
            for (Json& op : ops)
                if (member_is(op, "entityId", entity)) op["attempts"] = int64_of(op.value("attempts", Json())).value_or(0) + 1;
            return PushResult::failed;
    }
    // Reached only for a kind value outside the enum.
    return PushResult::failed;
}

// Applies feed changes in order to the cache and the queue. It returns the ids upserted and
// deleted so that the caller can write them to the local store.
PageResult apply_change_page(CloudCache& cache, std::vector<Json>& ops, const std::vector<Json>& changes) {
    PageResult result;
    for (const Json& change : changes) {
        if (!change.is_object()) continue;
        auto type = change.find("entityType");
        if (type == change.end()) type = change.find("entity_type");
        // A change with no type, or with a type that is not a string, still counts as an
        // inspiration; only a string naming another type is skipped.
        if (type != change.end() && type->is_string() && *type != "inspiration") continue;
        auto id_value = change.find("entityId");
        if (id_value == change.end()) id_value = change.find("entity_id");
        if (id_value == change.end() || !id_value->is_string()) continue;
        const std::string entity = *id_value;
        const Json op = change.value("op", Json());
        // Only six-letter op strings pass this check, and the branches below act only on "upsert"
        // and "delete", so every other op is ignored.
        if (!op.is_string() || op.get_ref<const std::string&>().size() != 6) continue;
        // A missing or non-integer version is stored as 0.
        const std::int64_t version = int64_of(change.value("version", Json())).value_or(0);
        const Json at_value = change.value("at", Json());
        const std::string at = at_value.is_string() ? at_value.get<std::string>() : std::string();
        const bool queued = std::ranges::any_of(ops, [&](const Json& o) { return member_is(o, "entityId", entity); });
        if (op == "upsert") {
            // A note with a queued local operation keeps its local copy. The remote upsert is
            // neither applied nor reported.
            if (queued) continue;
            const Json record = change.value("record", Json());
            if (!record.is_object()) continue;
            Json copy = record;
            // audio and images missing from the server copy are taken from the cached copy, so
            // local media references survive a pull.
            if (const Json* known = cached(cache, entity))
                for (const char* key : {"audio", "images"})
                    if (!copy.contains(key) && known->contains(key)) copy[key] = (*known)[key];
            copy["version"] = version;
            copy["syncState"] = "synced";
            // The pulled copy replaces the cached record whole, except for those two media keys.
            upsert_by_id(cache.records, copy);
            result.upserted.push_back(entity);
        } else if (op == "delete") {
            // A remote delete wins over local work: the cached record and any queued op for it are
            // both removed.
            std::erase_if(cache.records, [&](const Json& r) { return member_is(r, "id", entity); });
            std::erase_if(ops, [&](const Json& o) { return member_is(o, "entityId", entity); });
            // At most one tombstone is kept per entity; an existing one keeps its own version and
            // time.
            if (std::ranges::none_of(cache.tombstones, [&](const Json& t) { return member_is(t, "entityId", entity); }))
                cache.tombstones.push_back({{"entityId", entity}, {"version", version}, {"at", at}});
            result.deleted.push_back(entity);
        }
    }
    return result;
}

}  // namespace quarn::inspiration_cloud
