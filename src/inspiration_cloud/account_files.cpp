// The bound account and its files: read leniently (damage reads as empty), written whole through
// a ".tmp" sibling and a rename, and the bind, unbind and status commands' bodies.

#include <fmt/format.h>

#include "core/digest.h"
#include "core/json.h"
#include "core/text.h"
#include "inspiration_cloud/cloud.h"
#include "net/url.h"
#include "store/store.h"

namespace quarn::inspiration_cloud {
namespace {

// Returns null for every kind of damage (a failed read, an absent or empty file, text that does
// not parse), so callers that then test is_object or is_array treat a damaged file as an empty
// one.
Json read_json(const fs::path& file) {
    auto text = local_store::read_utf8_file(file);
    if (!text || !*text) return nullptr;
    auto parsed = json::parse(**text);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

// The temporary sibling's suffix comes from the target's extension without its dot: for
// "cache.json" the extension ".json" gives "json", so the write goes through a "json.tmp" sibling
// before replacing the file whole.
Result<void> write_json(const fs::path& file, const Json& value) {
    std::string text = TRY(local_store::to_pretty_json(value));
    return local_store::write_atomic_via(file, text, file.extension().string().substr(1) + ".tmp");
}

// Any non-array, including the null of a damaged file, gives an empty list.
std::vector<Json> array_of(const Json& value) {
    return value.is_array() ? value.get<std::vector<Json>>() : std::vector<Json>{};
}

// An existing folder is not an error for create_directories, so this can run on every call; only
// an OS failure is reported, with its text.
Result<fs::path> created(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec));
    return folder;
}

}  // namespace

Result<void> check_api_base(std::string_view base) {
    constexpr std::string_view refused = "apiBase must be an https address (plain http only to this computer)";
    auto url = net::parse_url(base);
    if (!url || url->has_user || url->has_password) return fail(std::string(refused));
    const bool loopback = url->host == "127.0.0.1" || url->host == "localhost" || url->host == "[::1]";
    if (url->scheme == "https" || (url->scheme == "http" && loopback)) return {};
    return fail(std::string(refused));
}

// A member of another type never matches, so a number 1 is not the text "1".
bool member_is(const Json& value, const char* key, std::string_view text) {
    if (!value.is_object()) return false;
    auto found = value.find(key);
    return found != value.end() && found->is_string() && found->get_ref<const std::string&>() == text;
}

std::string member_text(const Json& value, const char* key) {
    if (!value.is_object()) return {};
    auto found = value.find(key);
    return found != value.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::int64_t> int64_of(const Json& value) {
    // The unsigned test comes first because an unsigned value would also count as an integer;
    // 9223372036854775808 is one past INT64_MAX and gives none, and floating-point values give
    // none as well.
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX) ? std::optional(value.get<std::int64_t>())
                                                                       : std::nullopt;
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

Result<fs::path> cloud_dir(const platform::Paths& paths) {
    return created(TRY(local_store::ensure_app_data_dir(paths)) / "inspiration-cloud");
}

// The folder is named by the hex SHA-256 of the user id, so any id text, slashes included, maps to
// a fixed-length name.
Result<fs::path> account_dir(const platform::Paths& paths, std::string_view user_id) {
    return created(TRY(cloud_dir(paths)) / "accounts" / core::sha256_hex(user_id));
}

// Every holder locks through the same ops.json path, which is what makes one lock cover all of the
// account's files.
Result<local_store::CollectionLock> lock_account(const fs::path& account) {
    return local_store::lock_collection(account / "ops.json");
}

// Only creating the cloud folder can fail. A file that is not an object, or one whose userId is
// empty or not text, reads as no account, while a missing apiBase reads as empty.
Result<std::optional<ActiveAccount>> load_active_account(const platform::Paths& paths) {
    const Json value = read_json(TRY(cloud_dir(paths)) / "active-account.json");
    if (!value.is_object()) return std::nullopt;
    ActiveAccount account{member_text(value, "userId"), member_text(value, "apiBase"), member_text(value, "verifiedAt")};
    if (account.user_id.empty()) return std::nullopt;
    return account;
}

Result<void> save_active_account(const platform::Paths& paths, const ActiveAccount& account) {
    return write_json(TRY(cloud_dir(paths)) / "active-account.json",
                      {{"userId", account.user_id}, {"apiBase", account.api_base}, {"verifiedAt", account.verified_at}});
}

// symlink_status makes a link count as present, even a dangling one, and remove then deletes the
// link itself. A file that is already absent is success.
Result<void> clear_active_account(const platform::Paths& paths) {
    const fs::path file = TRY(cloud_dir(paths)) / "active-account.json";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) {
        fs::remove(file, ec);
        if (ec) return fail(os_error_text(ec));
    }
    return {};
}

// Each member is kept only when it has the expected type; a missing or non-text cursor stays the
// empty string.
CloudCache load_cache(const fs::path& account) {
    const Json value = read_json(account / "cache.json");
    CloudCache cache;
    if (!value.is_object()) return cache;
    if (auto records = value.find("records"); records != value.end()) cache.records = array_of(*records);
    if (auto tombstones = value.find("tombstones"); tombstones != value.end()) cache.tombstones = array_of(*tombstones);
    if (auto cursor = value.find("cursor"); cursor != value.end() && cursor->is_string()) cache.cursor = *cursor;
    return cache;
}

std::vector<Json> load_ops(const fs::path& account) { return array_of(read_json(account / "ops.json")); }
std::vector<Json> load_media_index(const fs::path& account) { return array_of(read_json(account / "media.json")); }
std::size_t count_conflicts(const fs::path& account) { return array_of(read_json(account / "conflicts.json")).size(); }

// Always returns an object, so save_status and sync_status can index keys without a type check.
Json load_status(const fs::path& account) {
    Json value = read_json(account / "status.json");
    return value.is_object() ? value : Json::object();
}

// schemaVersion is written but load_cache never reads it.
Result<void> save_cache(const fs::path& account, const CloudCache& cache) {
    return write_json(account / "cache.json", {{"schemaVersion", 1},
                                               {"records", cache.records},
                                               {"tombstones", cache.tombstones},
                                               {"cursor", cache.cursor}});
}

Result<void> save_ops(const fs::path& account, const std::vector<Json>& ops) { return write_json(account / "ops.json", ops); }

Result<void> save_media_index(const fs::path& account, const std::vector<Json>& index) {
    return write_json(account / "media.json", index);
}

// The merge is shallow: each top-level key of the patch replaces the stored one whole, and a null
// value is stored as null rather than removing the key. A patch that is not an object rewrites the
// file unchanged.
Result<void> save_status(const fs::path& account, const Json& patch) {
    Json status = load_status(account);
    if (patch.is_object())
        for (const auto& [key, value] : patch.items()) status[key] = value;
    return write_json(account / "status.json", status);
}

std::optional<std::pair<std::string, Json>> record_sync_state(const Json& record) {
    if (!record.is_object() || !record.contains("id") || !record["id"].is_string()) return std::nullopt;
    // A missing syncState reads as "local", while a present one is passed on whatever its type.
    return std::pair{record["id"].get<std::string>(), record.contains("syncState") ? record["syncState"] : Json("local")};
}

// ordered_json keeps keys in insertion order, so the object lists them in the order they are set
// below.
Result<nlohmann::ordered_json> sync_status(const platform::Paths& paths) {
    nlohmann::ordered_json status;
    auto account = TRY(load_active_account(paths));
    if (!account) {
        status["bound"] = false;
        status["paused"] = false;
        return status;
    }
    const fs::path folder = TRY(account_dir(paths, account->user_id));
    const CloudCache cache = load_cache(folder);
    const Json stored = load_status(folder);
    auto stored_or = [&](const char* key, Json fallback) { return stored.contains(key) ? stored[key] : fallback; };
    nlohmann::ordered_json states = nlohmann::ordered_json::object();
    // When records share an id, the later one's state wins in recordStates.
    for (const Json& record : cache.records)
        if (auto state = record_sync_state(record)) states[state->first] = state->second;
    status["bound"] = true;
    status["userId"] = account->user_id;
    status["apiBase"] = account->api_base;
    status["cursor"] = cache.cursor;
    status["pendingOps"] = load_ops(folder).size();
    status["conflicts"] = count_conflicts(folder);
    status["lastSyncAt"] = stored_or("lastSyncAt", nullptr);
    status["lastError"] = stored_or("lastError", nullptr);
    status["paused"] = stored_or("paused", false);
    status["recordStates"] = std::move(states);
    return status;
}

Result<nlohmann::ordered_json> bind_account(const platform::Paths& paths, std::string_view user_id,
                                            std::string_view api_base) {
    const std::string_view user = core::trim_white_space(user_id);
    std::string_view base = core::trim_white_space(api_base);
    if (user.empty() || base.empty()) return fail("userId and apiBase are required");
    while (base.ends_with('/')) base.remove_suffix(1);
    TRY(check_api_base(base));
    TRY(save_active_account(paths, {std::string(user), std::string(base), local_store::now_timestamp()}));
    TRY(account_dir(paths, user));
    return sync_status(paths);
}

// Only active-account.json goes; the account folder and its cache and queue stay, so binding the
// same user again finds them.
Result<void> unbind_account(const platform::Paths& paths) { return clear_active_account(paths); }

}  // namespace quarn::inspiration_cloud
