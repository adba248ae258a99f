#pragma once
// The operating system's credential store: one secret per account under a fixed service (the
// application identifier). The Secret Service backend is the real one; the in-memory backend
// serves unit tests. Secrets are handed back as the bytes that were stored; callers decode them.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/paths.h"

namespace quarn::platform {

// Longest account, in bytes of UTF-8, and longest value, in bytes of UTF-16.
inline constexpr std::size_t kMaxCredentialAccountBytes = 513;
inline constexpr std::size_t kMaxCredentialValueUtf16Bytes = 2560;

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The stored bytes, or none when there is no entry.
    Result<std::optional<std::string>> get_password(std::string_view account);
    // Creates or replaces the entry.
    Result<void> set_password(std::string_view account, std::string_view value);
    // A missing entry counts as success.
    Result<void> delete_password(std::string_view account);

    const std::string& service() const { return m_service; }

protected:
    explicit CredentialStore(std::string service) : m_service(std::move(service)) {}

    // Called only after the limits have been checked.
    virtual Result<std::optional<std::string>> read_entry(const std::string& account) = 0;
    virtual Result<void> write_entry(const std::string& account, std::string_view value) = 0;
    virtual Result<void> remove_entry(const std::string& account) = 0;

private:
    std::string m_service;
};

// Secret Service (gnome-keyring, KWallet...) over the session bus, in the default collection;
// items carry the attributes "service" and "account".
std::unique_ptr<CredentialStore> make_secret_service_store(std::string service = kAppIdentifier);

// Keeps entries in memory; tests inspect the writes and inject backend failures.
class MemoryCredentialStore final : public CredentialStore {
public:
    explicit MemoryCredentialStore(std::string service = kAppIdentifier) : CredentialStore(std::move(service)) {}

    // Every later call fails with this backend text (none: calls succeed again).
    void fail_with(std::optional<std::string> error);
    // Stores raw bytes as another program could have left them.
    void plant(std::string account, std::string bytes);
    std::optional<std::string> stored(const std::string& account) const;
    std::size_t writes() const;
    std::size_t removals() const;

protected:
    Result<std::optional<std::string>> read_entry(const std::string& account) override;
    Result<void> write_entry(const std::string& account, std::string_view value) override;
    Result<void> remove_entry(const std::string& account) override;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_entries;
    std::optional<std::string> m_failure;
    std::size_t m_writes = 0;
    std::size_t m_removals = 0;
};

}  // namespace quarn::platform
