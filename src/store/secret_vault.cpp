#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/json.h"
#include "logging/logging.h"
#include "platform/credential_store.h"
#include "store/secrets.h"

namespace quarn::secrets {
namespace {

using Json = nlohmann::json;

// Backups of the same second that already exist are skipped, never replaced.
constexpr int kMaxBackupSuffix = 100;

std::mutex g_vault_mutex;

std::string local_second_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return fmt::format("{:%Y%m%d-%H%M%S}", local);
}

// A free account beside the vault for its unreadable text.
Result<std::string> free_backup_account(platform::CredentialStore& store) {
    const std::string base = fmt::format("{}.corrupt-{}", kVaultAccount, local_second_stamp());
    for (int suffix = 0; suffix <= kMaxBackupSuffix; ++suffix) {
        std::string account = suffix == 0 ? base : fmt::format("{}-{}", base, suffix);
        if (!TRY(store.get_password(account))) return account;
    }
    return fail(fmt::format("Secret vault {} is unreadable and no backup name is free", kVaultAccount));
}

// Copies the unreadable vault to an account of its own before the change replaces it, so the other
// accounts' secrets stay recoverable. The line names no part of the text: it holds secrets.
Result<void> preserve_unreadable_vault(platform::CredentialStore& store, std::string_view text) {
    std::string backup = TRY(free_backup_account(store));
    TRY(store.set_password(backup, text));
    logging::warn("secrets", "Secret vault {} is unreadable (not a JSON object); preserved as {}", kVaultAccount, backup);
    return {};
}

std::optional<Json> parse_vault(std::string_view text) {
    auto vault = json::parse(text);
    if (!vault || !vault->is_object()) return std::nullopt;
    return std::move(*vault);
}

// Applies the change; false when the vault already says so.
bool apply_change(Json& vault, const std::string& account, std::optional<std::string_view> value) {
    auto found = vault.find(account);
    if (!value) {
        if (found == vault.end()) return false;
        vault.erase(found);
        return true;
    }
    if (found != vault.end() && found->is_string() && found->get_ref<const std::string&>() == *value) return false;
    vault[account] = std::string(*value);
    return true;
}

}  // namespace

Result<void> update_vault_entry(platform::CredentialStore& store, std::string_view account,
                                std::optional<std::string_view> value) {
    std::lock_guard lock(g_vault_mutex);
    std::optional<std::string> text = TRY(get_secret(store, kVaultAccount));
    Json vault = Json::object();
    bool unreadable = false;
    if (text) {
        std::optional<Json> parsed = parse_vault(*text);
        unreadable = !parsed;
        if (parsed) vault = std::move(*parsed);
    }
    bool changed = apply_change(vault, std::string(account), value);
    // An unreadable vault counts as empty once its text is kept aside; the change then replaces it.
    if (unreadable) TRY(preserve_unreadable_vault(store, *text));
    if (!changed && !unreadable) return {};
    if (vault.empty()) return delete_secret(store, kVaultAccount);
    std::string compact;
    try {
        compact = vault.dump();
    } catch (const Json::exception& error) {
        return fail(error.what());
    }
    return set_secret(store, kVaultAccount, compact);
}

}  // namespace quarn::secrets
