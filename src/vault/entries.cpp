// The entry collections: which file each note was last written to, with what content, under
// which root.
#include <algorithm>

#include "platform/paths.h"
#include "store/store.h"
#include "vault/vault.h"

namespace quarn::vault {

// Keeps the entry records of a collection with two indexes over them: id to position, and fileName
// to every position that has that name. put replaces a record in place or appends one, adjusting
// the name index around the change. remove erases records and rebuilds both indexes, because
// positions shift. EntryCollection opens a collection's index file by locking it before reading
// the records, and keeps that lock with the entries, so save writes back under the same lock.
VaultEntries::VaultEntries(std::vector<Json> records) : m_records(std::move(records)) { reindex(); }

namespace {

const std::string* text_of(const Json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    auto member = record.find(key);
    if (member == record.end() || !member->is_string()) return nullptr;
    return &member->get_ref<const std::string&>();
}

}  // namespace

void VaultEntries::reindex() {
    m_index.clear();
    m_names.clear();
    for (std::size_t i = 0; i < m_records.size(); ++i) {
        // With duplicate ids the later position wins; names are indexed for every record, with or
        // without an id.
        if (const std::string* id = text_of(m_records[i], "id")) m_index.insert_or_assign(*id, i);
        index_name(i);
    }
}

void VaultEntries::index_name(std::size_t position) {
    if (const std::string* name = text_of(m_records[position], "fileName")) m_names[*name].push_back(position);
}

void VaultEntries::unindex_name(std::size_t position) {
    const std::string* name = text_of(m_records[position], "fileName");
    if (!name) return;
    auto found = m_names.find(*name);
    if (found == m_names.end()) return;
    // Drops this position from its name's list, and drops the name once no position is left.
    std::erase(found->second, position);
    if (found->second.empty()) m_names.erase(found);
}

std::optional<std::string> VaultEntries::text_member(std::string_view id, const char* key) const {
    auto found = m_index.find(id);
    if (found == m_index.end()) return std::nullopt;
    const std::string* member = text_of(m_records[found->second], key);
    if (member == nullptr) return std::nullopt;
    return *member;
}

std::optional<std::string> VaultEntries::file_name(std::string_view id) const { return text_member(id, "fileName"); }
std::optional<std::string> VaultEntries::root(std::string_view id) const { return text_member(id, "root"); }
std::optional<std::string> VaultEntries::hash(std::string_view id) const { return text_member(id, "hash"); }

// A name is taken when any record holding it has another id or no id: if only "a" holds "x.md",
// the name is free for "a" and taken for "b".
bool VaultEntries::file_name_taken(std::string_view id, std::string_view file_name) const {
    auto holders = m_names.find(file_name);
    if (holders == m_names.end()) return false;
    return std::ranges::any_of(holders->second, [&](std::size_t position) {
        const std::string* owner = text_of(m_records[position], "id");
        return owner == nullptr || *owner != id;
    });
}

void VaultEntries::put(std::string_view id, std::string_view file_name, std::string_view title, std::string_view hash,
                       std::string_view root) {
    Json entry = {{"id", id},     {"fileName", file_name},
                  {"title", title}, {"syncedAt", local_store::now_timestamp()},
                  {"hash", hash}, {"root", root}};
    if (auto found = m_index.find(id); found != m_index.end()) {
        // The old name must be unindexed before the record is overwritten, since unindex_name
        // reads the name from the record at that position.
        unindex_name(found->second);
        m_records[found->second] = std::move(entry);
        index_name(found->second);
        return;
    }
    m_records.push_back(std::move(entry));
    m_index.emplace(std::string(id), m_records.size() - 1);
    index_name(m_records.size() - 1);
}

void VaultEntries::remove(std::string_view id) {
    // Erasing shifts later positions, so both indexes are rebuilt rather than patched.
    retain_without_id(m_records, "id", id);
    reindex();
}

void retain_without_id(std::vector<Json>& records, std::string_view key, std::string_view id) {
    std::erase_if(records, [&](const Json& record) {
        // Records that are not objects, or whose key is not a string, are always kept.
        if (!record.is_object()) return false;
        auto member = record.find(key);
        return member != record.end() && member->is_string() && member->get_ref<const std::string&>() == id;
    });
}

EntryCollection::EntryCollection(fs::path file, local_store::CollectionLock lock, VaultEntries entries)
    : m_file(std::move(file)), m_lock(std::move(lock)), m_entries(std::move(entries)) {}

Result<EntryCollection> EntryCollection::open(const platform::Paths& paths, std::string_view collection) {
    fs::path file = TRY(local_store::collection_index_path(paths, collection));
    // The lock is taken before the read, so the records are read under it.
    auto lock = TRY(local_store::lock_collection(file));
    std::vector<Json> records = TRY(local_store::read_records(file));
    return EntryCollection(std::move(file), std::move(lock), VaultEntries(std::move(records)));
}

Result<void> EntryCollection::save() const { return local_store::write_records(m_file, m_entries.records()); }

}  // namespace quarn::vault
