/*
 * Keeps the credential store's entries in a map under one mutex, so tests on several threads see
 * consistent state. Each backend call fails with the injected text before touching anything, so a
 * failing write neither stores nor counts. plant and stored bypass both the failure and the
 * counters, letting a test set up and inspect entries directly.
 */
#include "platform/credential_store.h"

namespace quarn::platform {

void MemoryCredentialStore::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_failure = std::move(error);
}

void MemoryCredentialStore::plant(std::string account, std::string bytes) {
    std::lock_guard lock(m_mutex);
    m_entries[std::move(account)] = std::move(bytes);
}

std::optional<std::string> MemoryCredentialStore::stored(const std::string& account) const {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(account);
    if (found == m_entries.end()) return std::nullopt;
    return found->second;
}

std::size_t MemoryCredentialStore::writes() const {
    std::lock_guard lock(m_mutex);
    return m_writes;
}

std::size_t MemoryCredentialStore::removals() const {
    std::lock_guard lock(m_mutex);
    return m_removals;
}

Result<std::optional<std::string>> MemoryCredentialStore::read_entry(const std::string& account) {
    std::lock_guard lock(m_mutex);
    if (m_failure) return fail(*m_failure);
    auto found = m_entries.find(account);
    if (found == m_entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
}

Result<void> MemoryCredentialStore::write_entry(const std::string& account, std::string_view value) {
    std::lock_guard lock(m_mutex);
    if (m_failure) return fail(*m_failure);
    m_entries[account] = std::string(value);
    ++m_writes;
    return {};
}

Result<void> MemoryCredentialStore::remove_entry(const std::string& account) {
    std::lock_guard lock(m_mutex);
    if (m_failure) return fail(*m_failure);
    // Removing an absent account still succeeds and is counted.
    m_entries.erase(account);
    ++m_removals;
    return {};
}

}  // namespace quarn::platform
