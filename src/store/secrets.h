#pragma once
// Secrets in the credential store: single entries addressed by account, and the secret vault, one
// entry ("quarn_secrets_v1") holding a compact JSON object from account names to values.
// Nothing here logs: secrets and their texts never reach a log line.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quarn::platform {
class CredentialStore;
}

namespace quarn::secrets {

inline constexpr std::string_view kVaultAccount = "quarn_secrets_v1";
inline constexpr std::string_view kWebdavPasswordAccount = "quarn_webdav_password";
inline constexpr std::string_view kFeishuAppSecretAccount = "quarn_feishu_app_secret";

// The process's credential store (the Secret Service under the application identifier).
platform::CredentialStore& credential_store();

// The value, or none when there is no entry; stored bytes that are not UTF-8 are an error.
Result<std::optional<std::string>> get_secret(platform::CredentialStore& store, std::string_view account);
Result<void> set_secret(platform::CredentialStore& store, std::string_view account, std::string_view value);
// A missing entry counts as success.
Result<void> delete_secret(platform::CredentialStore& store, std::string_view account);

// Sets (value) or removes (none) one account of the vault under the process-wide vault lock,
// writing only when something changed and deleting the vault when it becomes empty. A vault
// that is not a JSON object counts as empty: its text is first copied to
// "quarn_secrets_v1.corrupt-<local time>" (a WARN line names it), so the other accounts' secrets
// are never lost, and the change then goes on.
Result<void> update_vault_entry(platform::CredentialStore& store, std::string_view account,
                                std::optional<std::string_view> value);

}  // namespace quarn::secrets
