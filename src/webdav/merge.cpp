// The record merge of a WebDAV synchronisation, the canonical text and hashes behind it, the
// manifest on the server and the settings decision: pure computations, no I/O.
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/json.h"
#include "webdav/webdav.h"

namespace quarn::webdav {
namespace {

// A side's records with a text `id`, by id (a later duplicate replacing an earlier one), in the
// order of their first appearance.
struct IndexedSide {
    std::vector<std::string> order;
    std::unordered_map<std::string, const Json*> by_id;
};

const std::string* text_id(const Json& record) {
    if (!record.is_object()) return nullptr;
    auto id = record.find("id");
    if (id == record.end() || !id->is_string()) return nullptr;
    return id->get_ptr<const std::string*>();
}

IndexedSide index_side(const std::vector<Json>& records) {
    IndexedSide side;
    for (const Json& record : records) {
        const std::string* id = text_id(record);
        if (!id) continue;
        auto [at, inserted] = side.by_id.insert_or_assign(*id, &record);
        if (inserted) side.order.push_back(*id);
    }
    return side;
}

// `updatedAt` when present, else `createdAt`; a value that is not a text counts as "".
std::string_view record_time(const Json& record) {
    if (!record.is_object()) return {};
    auto at = record.find("updatedAt");
    if (at == record.end()) at = record.find("createdAt");
    if (at == record.end() || !at->is_string()) return {};
    return *at->get_ptr<const std::string*>();
}

Json without_keys(Json record, std::span<const std::string> keys) {
    if (record.is_object())
        for (const auto& key : keys) record.erase(key);
    return record;
}

// The server's version with this device's local-only values it lacks.
Json with_local_keys(Json remote, const Json& local, std::span<const std::string> keys) {
    if (!remote.is_object() || !local.is_object()) return remote;
    for (const auto& key : keys) {
        auto value = local.find(key);
        if (value != local.end() && !remote.contains(key)) remote[key] = *value;
    }
    return remote;
}

RecordHashes hashes_of(const IndexedSide& side, std::span<const std::string> keys) {
    RecordHashes hashes;
    for (const auto& [id, record] : side.by_id) hashes.emplace(id, record_hash(*record, keys));
    return hashes;
}

}  // namespace

std::string canonical_json(const Json& value) {
    // nlohmann's objects are ordered by key already; invalid UTF-8 (never in parsed input) is
    // replaced rather than thrown on.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string record_hash(const Json& record, std::span<const std::string> local_only_keys) {
    if (local_only_keys.empty() || !record.is_object()) return core::sha256_hex(canonical_json(record));
    return core::sha256_hex(canonical_json(without_keys(record, local_only_keys)));
}

MergeOutcome merge_records(const std::vector<Json>& local, const std::vector<Json>& remote, const RecordHashes& last,
                           std::span<const std::string> local_only_keys) {
    const IndexedSide local_side = index_side(local);
    const IndexedSide remote_side = index_side(remote);
    const RecordHashes local_hashes = hashes_of(local_side, local_only_keys);
    const RecordHashes remote_hashes = hashes_of(remote_side, local_only_keys);

    MergeOutcome outcome;
    auto keep = [&](const std::string& id, Json record, const std::string& hash) {
        outcome.remote.push_back(without_keys(record, local_only_keys));
        outcome.local.push_back(std::move(record));
        outcome.hashes.insert_or_assign(id, hash);
    };
    auto decide = [&](const std::string& id) {
        auto local_record = local_side.by_id.find(id);
        auto remote_record = remote_side.by_id.find(id);
        const bool has_local = local_record != local_side.by_id.end();
        const bool has_remote = remote_record != remote_side.by_id.end();
        auto previous = last.find(id);
        const std::string* p = previous == last.end() ? nullptr : &previous->second;
        if (has_local && !has_remote) {
            const std::string& h = local_hashes.at(id);
            if (p && *p == h) {
                ++outcome.deletions;  // deleted on the server, unchanged here
            } else {
                ++outcome.kept_local;
                keep(id, *local_record->second, h);
            }
            return;
        }
        if (!has_local) {
            const std::string& h = remote_hashes.at(id);
            if (p && *p == h) {
                ++outcome.deletions;  // deleted here, unchanged on the server
            } else {
                ++outcome.kept_remote;
                keep(id, *remote_record->second, h);
            }
            return;
        }
        const Json& lr = *local_record->second;
        const Json& rr = *remote_record->second;
        const std::string& hl = local_hashes.at(id);
        const std::string& hr = remote_hashes.at(id);
        bool take_local = true;
        if (hl == hr) {
            keep(id, lr, hl);
            return;
        }
        if (p && *p == hr) {
            ++outcome.kept_local;
        } else if (p && *p == hl) {
            take_local = false;
            ++outcome.kept_remote;
        } else {
            ++outcome.conflicts;
            take_local = record_time(lr) >= record_time(rr);  // a tie keeps this device's version
            ++(take_local ? outcome.kept_local : outcome.kept_remote);
        }
        if (take_local)
            keep(id, lr, hl);
        else
            keep(id, with_local_keys(rr, lr, local_only_keys), hr);
    };
    for (const auto& id : local_side.order) decide(id);
    for (const auto& id : remote_side.order)
        if (!local_side.by_id.contains(id)) decide(id);

    // Records without a text id cannot be matched across devices; each side keeps its own.
    for (const Json& record : local)
        if (!text_id(record)) outcome.local.push_back(record);
    for (const Json& record : remote)
        if (!text_id(record)) outcome.remote.push_back(record);

    outcome.local_changed = local_hashes != outcome.hashes;
    outcome.remote_changed = remote_hashes != outcome.hashes;
    return outcome;
}

Result<void> decode(const json::Value& value, SyncManifest& manifest) {
    return json::decode_struct(value, "SyncManifest",
                               {json::required("schemaVersion", manifest.schema_version),
                                json::required("stores", manifest.stores),
                                json::optional("settingsHash", manifest.settings_hash),
                                json::optional("settingsExportedAt", manifest.settings_exported_at),
                                json::optional("updatedAt", manifest.updated_at)});
}

std::string manifest_text(const SyncManifest& manifest) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json json;
    json["schemaVersion"] = manifest.schema_version;
    json["stores"] = nlohmann::ordered_json::object();
    for (const auto& [store, hashes] : manifest.stores) json["stores"][store] = hashes;
    json["settingsHash"] = text_or_null(manifest.settings_hash);
    json["settingsExportedAt"] = text_or_null(manifest.settings_exported_at);
    json["updatedAt"] = text_or_null(manifest.updated_at);
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Json strip_exported_at(const Json& bundle) {
    Json stripped = bundle;
    if (stripped.is_object()) stripped.erase("exportedAt");
    return stripped;
}

std::string settings_hash(const Json& bundle) { return core::sha256_hex(canonical_json(strip_exported_at(bundle))); }

SettingsDecision decide_settings(const std::optional<std::string>& local, const std::optional<std::string>& remote,
                                 const std::optional<std::string>& last) {
    if (local == last) return {remote == last ? SettingsAction::none : SettingsAction::take_remote, false};
    if (!last) return {remote ? SettingsAction::take_remote : SettingsAction::upload_local, false};
    // Changed here since the last synchronisation: this device's bundle goes up, and a change on
    // the server too (or its removal) makes it a conflict.
    return {SettingsAction::upload_local, remote != last};
}

}  // namespace quarn::webdav
