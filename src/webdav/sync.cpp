// The record and settings synchronisation: manifest, each store's three-way merge, the settings
// bundle, then the manifest written last; one at a time per process.
#include "webdav/sync.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/async.h"
#include "core/digest.h"
#include "core/json.h"
#include "core/runtime.h"
#include "store/store.h"
#include "webdav/requests.h"

namespace quarn::webdav {
namespace {

// The synchronised collections, walked in this order.
struct SyncStore {
    std::string_view name;        // its key in the manifest and in progress events
    std::string_view collection;  // the local record collection
    std::string_view file;        // the remote file in the remote folder
    std::span<const std::string> local_only_keys;
};
constexpr std::array<SyncStore, 1> kStores{{{"todos", "local-todos", "todos.json", {}}}};
// Pauses before writing a store's file again after another device replaced it. The first retry
// comes at once; later ones wait out a server whose ETags stay weak (never matching) for about a
// second after a write, as Apache's do.
constexpr std::array<core::Duration, 4> kWriteRetryDelays{std::chrono::milliseconds(0), std::chrono::milliseconds(300),
                                                          std::chrono::milliseconds(700), std::chrono::milliseconds(1500)};

Result<std::string> password_for_sync(platform::CredentialStore& credentials) {
    auto stored = TRY(stored_password(credentials));
    if (!stored) return fail(std::string(kMissingPassword));
    return std::move(*stored);
}

// The records' canonical texts, sorted: equal exactly when both lists hold the same records.
std::vector<std::string> record_texts(const std::vector<Json>& records) {
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (const Json& record : records) texts.push_back(canonical_json(record));
    std::ranges::sort(texts);
    return texts;
}

// Writes the merged records unless the collection changed since it was read for the merge (a
// to-do saved meanwhile would be lost); the manifest is then not written, so the next
// synchronisation merges from the old state again and nothing is lost.
Result<void> write_local(const platform::Paths& paths, const SyncStore& store, const std::vector<Json>& read_before,
                         const std::vector<Json>& merged) {
    fs::path file = TRY(local_store::collection_index_path(paths, store.collection));
    auto lock = TRY(local_store::lock_collection(file));
    std::vector<Json> now = TRY(local_store::read_records(file));
    if (record_texts(now) != record_texts(read_before))
        return fail(fmt::format("Local {} changed during the WebDAV sync; sync again", store.name));
    return local_store::write_records(file, merged);
}

Result<std::vector<Json>> read_remote_records(const std::string& text, std::string_view file) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_array()) return fail(fmt::format("Remote {} is not valid JSON", file));
    return std::vector<Json>(parsed->begin(), parsed->end());
}

std::string array_text(const std::vector<Json>& records) {
    std::string text = "[";
    for (const Json& record : records) {
        if (text.size() > 1) text += ',';
        text += canonical_json(record);
    }
    return text + "]";
}

// Local settings are a non-empty object; anything else is none.
bool has_settings(const Json& bundle) { return bundle.is_object() && !bundle.empty(); }

std::optional<std::string> exported_at(const Json& bundle) {
    if (!bundle.is_object()) return std::nullopt;
    auto at = bundle.find("exportedAt");
    if (at == bundle.end() || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

// What this device and the server held after this device's last synchronisation with one remote
// folder: the base of the three-way merge. The server's manifest cannot be the base once two
// devices sync: it records what the server and the device that synced last agreed on, so another
// device would take that one's new records for its own deletions (and remove them from the
// server), and its old versions for its own changes.
struct SyncState {
    std::string target;  // SHA-256 of the user and remote folder URL the state belongs to
    SyncManifest agreed;
};

Result<void> decode(const json::Value& value, SyncState& state) {
    return json::decode_struct(value, "SyncState",
                               {json::required("target", state.target), json::required("agreed", state.agreed)});
}

Result<fs::path> sync_state_path(const platform::Paths& paths) {
    fs::path config = TRY(config_path(paths));
    return config.parent_path() / "sync-state.json";
}

// Hashed: a server URL may carry a password of its own, which is not copied into another file.
std::string sync_target(const WebdavClient& dav) { return core::sha256_hex(dav.username + " " + remote_url(dav, {})); }

// None when this device never synced with that folder, or its state cannot be read: every record
// then counts as new on its side, so nothing is deleted on either.
SyncManifest load_sync_state(const platform::Paths& paths, const std::string& target) {
    auto file = sync_state_path(paths);
    if (!file) return {};
    auto text = local_store::read_utf8_file(*file);
    if (!text || !*text) return {};
    auto state = json::decode_text<SyncState>(**text);
    if (!state || state->target != target) return {};
    return std::move(state->agreed);
}

Result<void> save_sync_state(const platform::Paths& paths, const std::string& target, const SyncManifest& agreed) {
    fs::path file = TRY(sync_state_path(paths));
    const std::string text = "{\"target\":" + Json(target).dump(-1, ' ', false, Json::error_handler_t::replace) +
                             ",\"agreed\":" + manifest_text(agreed) + "}";
    return local_store::write_atomic_via(file, text, "json.tmp");
}

// Clears the flag on every way out, a cancelled task included.
class RunningFlag {
public:
    explicit RunningFlag(std::atomic<bool>& flag) : m_flag(flag) {}
    ~RunningFlag() { m_flag.store(false); }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

private:
    std::atomic<bool>& m_flag;
};

}  // namespace

core::Task<Result<WebdavSyncResult>> sync_records(SyncContext context, WebdavConfig config, Json settings_bundle,
                                                  StoreProgress on_store) {
    platform::CredentialStore& credentials = context.credentials;
    auto read_password = [&credentials] { return password_for_sync(credentials); };
    auto password = co_await core::run_blocking(context.runtime, std::move(read_password));
    if (!password) co_return fail(password.error());
    auto made = client(config, std::move(*password));
    if (!made) co_return fail(made.error());
    const WebdavClient& dav = *made;

    co_await ensure_collection(dav);

    Segments manifest_file{"manifest.json"};
    auto manifest_body = co_await get_json(dav, std::move(manifest_file));
    if (!manifest_body) co_return fail(manifest_body.error());
    if (*manifest_body && !json::decode_text<SyncManifest>((*manifest_body)->text))
        co_return fail("Remote manifest.json is not valid JSON");
    const std::string target = sync_target(dav);
    const platform::Paths& paths = context.paths;
    auto load_state = [&paths, &target] { return load_sync_state(paths, target); };
    const SyncManifest last = co_await core::run_blocking(context.runtime, std::move(load_state));

    WebdavSyncResult result;
    SyncManifest next;
    next.schema_version = 1;
    for (std::size_t i = 0; i < kStores.size(); ++i) {
        const SyncStore& store = kStores[i];
        auto stored_hashes = last.stores.find(std::string(store.name));
        RecordHashes last_hashes = stored_hashes == last.stores.end() ? RecordHashes{} : stored_hashes->second;

        auto list_local = [&paths, &store] { return local_store::list_records(paths, store.collection); };
        auto local = co_await core::run_blocking(context.runtime, std::move(list_local));
        if (!local) co_return fail(local.error());

        // Another device may replace the file between our read and our write: the write then
        // fails its precondition, and the file is read and merged again.
        MergeOutcome merged;
        for (std::size_t attempt = 0;; ++attempt) {
            Segments store_file{std::string(store.file)};
            auto remote_body = co_await get_json(dav, std::move(store_file));
            if (!remote_body) co_return fail(remote_body.error());
            std::vector<Json> remote;
            RecordHashes base = last_hashes;
            if (*remote_body) {
                auto read = read_remote_records((*remote_body)->text, store.file);
                if (!read) co_return fail(read.error());
                remote = std::move(*read);
            } else {
                // A file gone from the server is not the deletion of every record: it is written
                // afresh from this device's records, as in a first synchronisation.
                base.clear();
            }
            merged = merge_records(*local, remote, base, store.local_only_keys);
            if (!merged.remote_changed) break;
            Segments upload{std::string(store.file)};
            auto put = co_await put_json_replacing(dav, std::move(upload), array_text(merged.remote), *remote_body);
            if (!put) co_return fail(put.error());
            if (*put) break;
            if (attempt == kWriteRetryDelays.size())
                co_return fail(fmt::format("Remote {} kept changing during the WebDAV sync; sync again", store.file));
            co_await core::sleep_for(kWriteRetryDelays[attempt]);
        }
        if (merged.local_changed) {
            auto write = [&paths, &store, &local, &merged] { return write_local(paths, store, *local, merged.local); };
            auto written = co_await core::run_blocking(context.runtime, std::move(write));
            if (!written) co_return fail(written.error());
        }
        result.pushed += merged.kept_local;
        result.pulled += merged.kept_remote;
        result.deletions += merged.deletions;
        result.conflicts += merged.conflicts;
        next.stores[std::string(store.name)] = std::move(merged.hashes);
        if (on_store) on_store(std::string(store.name), i + 1, kStores.size());
    }

    const bool local_settings = has_settings(settings_bundle);
    std::optional<std::string> local_hash;
    if (local_settings) local_hash = settings_hash(settings_bundle);
    Segments settings_file{"settings.json"};
    auto settings_body = co_await get_json(dav, std::move(settings_file));
    if (!settings_body) co_return fail(settings_body.error());
    std::optional<Json> remote_settings;
    std::optional<std::string> remote_hash;
    if (*settings_body) {
        auto read = json::parse((*settings_body)->text);
        if (!read) co_return fail("Remote settings.json is not valid JSON");
        remote_hash = settings_hash(*read);
        remote_settings = std::move(*read);
    }

    SettingsDecision decision = decide_settings(local_hash, remote_hash, last.settings_hash);
    next.settings_exported_at = last.settings_exported_at;
    next.settings_hash = decision.action == SettingsAction::take_remote ? remote_hash : local_hash;
    if (decision.action == SettingsAction::take_remote && remote_settings) {
        if (auto at = exported_at(*remote_settings)) next.settings_exported_at = std::move(at);
        result.settings_to_apply = std::move(remote_settings);
    } else if (decision.action == SettingsAction::upload_local && local_settings) {
        Segments upload{"settings.json"};
        auto put = co_await put_json(dav, std::move(upload), canonical_json(settings_bundle));
        if (!put) co_return fail(put.error());
        next.settings_exported_at = exported_at(settings_bundle).value_or("");
    }
    if (decision.conflict) ++result.conflicts;

    next.updated_at = local_store::now_timestamp();
    Segments manifest_upload{"manifest.json"};
    auto put = co_await put_json(dav, std::move(manifest_upload), manifest_text(next));
    if (!put) co_return fail(put.error());
    auto save_state = [&paths, &target, &next] { return save_sync_state(paths, target, next); };
    auto saved = co_await core::run_blocking(context.runtime, std::move(save_state));
    if (!saved) co_return fail(saved.error());
    result.synced_at = local_store::now_timestamp();
    co_return result;
}

core::Task<Result<WebdavSyncResult>> sync_now(SyncContext context, std::atomic<bool>& running, Json settings_bundle,
                                              StoreProgress on_store) {
    if (running.exchange(true)) co_return fail("A WebDAV sync is already running");
    Result<WebdavSyncResult> result;
    {
        RunningFlag flag(running);
        const platform::Paths& paths = context.paths;
        platform::CredentialStore& credentials = context.credentials;
        auto load = [&paths, &credentials] { return load_config(paths, credentials); };
        auto config = co_await core::run_blocking(context.runtime, load);
        if (!config) co_return fail(config.error());
        if (!config->enabled) co_return fail("WebDAV sync is disabled");
        result = co_await sync_records(context, std::move(*config), std::move(settings_bundle), std::move(on_store));
    }
    if (!result) co_return result;
    // The time stamp is kept on a best-effort basis: the synchronisation itself has succeeded.
    const platform::Paths& paths = context.paths;
    platform::CredentialStore& credentials = context.credentials;
    const std::string synced_at = result->synced_at;
    auto remember = [&paths, &credentials, &synced_at] {
        auto config = load_config(paths, credentials);
        if (!config) return false;
        config->last_sync_at = synced_at;
        return write_config(paths, *config).has_value();
    };
    co_await core::run_blocking(context.runtime, std::move(remember));
    co_return result;
}

}  // namespace quarn::webdav
