#pragma once
// The Markdown vault: notes written as files with front matter into a folder of the user's
// choice. Front-end notes arrive as finished Markdown through the vault commands; inspirations
// and to-dos are rendered here whenever their owners store or delete them. Every note has an
// entry (file name, content hash, root folder) in `local-vault` (front-end notes) or
// `local-vault-entries` (host notes), so that an unchanged note is not written again and a
// renamed one leaves no stale file behind.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "host/host.h"
#include "storage/storage.h"
#include "store/store.h"

namespace quarn::json {
class Value;
}
namespace quarn::platform {
class Paths;
}

namespace quarn::vault {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using storage::VaultConfig;

inline constexpr std::string_view kNoteEntries = "local-vault";
inline constexpr std::string_view kHostEntries = "local-vault-entries";
inline constexpr std::string_view kJournalSection = "Journal";
inline constexpr std::string_view kTaskSection = "Tasks";
inline constexpr std::string_view kSyncProgressEvent = "vault-sync-progress";

// ---- Note text --------------------------------------------------------------------------------

// The text as a JSON string literal (quotes, backslash escapes, control characters as \uXXXX).
std::string quote_value(std::string_view text);

struct FrontMatter {
    std::string id;
    std::string type;  // written unquoted: "journal" or "task"
    std::string created;
    std::string updated;
    std::vector<std::string> extra_lines;  // finished "key: value" lines
    std::vector<std::string> tags;
};
// The complete file content: the front matter block, an empty line, then the body unchanged.
std::string front_matter(const FrontMatter& matter, std::string_view body);

// The safe file-name stem of a title; never empty.
std::string note_file_name(std::string_view title);

// SHA-256 of the content as 64 lower-case hexadecimal digits: an entry's `hash`.
std::string content_hash(std::string_view content);

// ---- Entries ----------------------------------------------------------------------------------

// A loaded entry collection: its records in file order, an index from id to the last record with
// that id and one from file name to the records that hold it (a sync of thousands of notes checks
// each candidate name, so neither lookup may walk the records).
class VaultEntries {
public:
    VaultEntries() = default;
    explicit VaultEntries(std::vector<Json> records);

    const std::vector<Json>& records() const { return m_records; }
    // `fileName` / `root` / `hash` of the id's entry when it is text.
    std::optional<std::string> file_name(std::string_view id) const;
    std::optional<std::string> root(std::string_view id) const;
    std::optional<std::string> hash(std::string_view id) const;
    // True when a record of another id (or of no text id) holds this file name.
    bool file_name_taken(std::string_view id, std::string_view file_name) const;
    // Replaces the id's entry by a whole new one with `syncedAt` now, or appends it.
    void put(std::string_view id, std::string_view file_name, std::string_view title, std::string_view hash,
             std::string_view root);
    // Drops every record of the id.
    void remove(std::string_view id);

private:
    std::optional<std::string> text_member(std::string_view id, const char* key) const;
    void reindex();
    void index_name(std::size_t position);
    void unindex_name(std::size_t position);

    std::vector<Json> m_records;
    std::map<std::string, std::size_t, std::less<>> m_index;
    std::map<std::string, std::vector<std::size_t>, std::less<>> m_names;
};

// An entry collection loaded for a change. It holds the collection's lock from loading until it
// goes away, so that two writers (threads or processes) never lose each other's entries.
class EntryCollection {
public:
    static Result<EntryCollection> open(const platform::Paths& paths, std::string_view collection);
    VaultEntries& entries() { return m_entries; }
    // Writes every record through the record store.
    Result<void> save() const;

private:
    EntryCollection(fs::path file, local_store::CollectionLock lock, VaultEntries entries);

    fs::path m_file;
    local_store::CollectionLock m_lock;
    VaultEntries m_entries;
};

// Removes the objects whose `key` holds the text `id`; everything else stays in order.
void retain_without_id(std::vector<Json>& records, std::string_view key, std::string_view id);

// ---- Note files -------------------------------------------------------------------------------

// A note composed by the front end.
struct VaultNote {
    std::string file_id;
    std::string title;
    std::string markdown;
};

// A media file of a host note: its path in the media folder and its place under the notes root.
struct VaultAttachment {
    fs::path source;
    std::string relative;  // "attachments/<folder>/<file>"
};

// A note that the host renders (inspiration or to-do).
struct VaultEntryNote {
    std::string id;
    std::string title;
    std::string markdown;
    std::vector<VaultAttachment> attachments;
    std::string section;
};

// Where host notes go: the vault folder when enabled and resolvable, else <data>/vault; created.
Result<fs::path> notes_root(const platform::Paths& paths, const VaultConfig& config);

// Writes a front-end note into `folder` and updates its entry in memory only.
Result<void> write_note_file(const fs::path& folder, const VaultNote& note, VaultEntries& entries);
// Writes a host note (skipped when unchanged) with copies of its media, and saves its entry.
Result<void> write_entry(const platform::Paths& paths, const VaultEntryNote& note);
// Removes a host note, its entry and, when named, its attachment folder; failures are dropped.
void remove_entry(const platform::Paths& paths, std::string_view id, std::string_view section,
                  std::optional<std::string_view> attachment_folder);

// Mirrors a stored inspiration / to-do into the vault; best effort, nothing is reported.
void write_inspiration_note(const platform::Paths& paths, const Json& record);
void write_todo_note(const platform::Paths& paths, const Json& record);

// ---- Configuration and the front end's notes --------------------------------------------------

// Reads a note from its object or array form ("struct VaultNote" in the texts).
Result<void> decode(const json::Value& value, VaultNote& note);
// The entries as stored, without taking the collection's lock (for reading only).
Result<VaultEntries> load_entries(const platform::Paths& paths, std::string_view collection);

// {enabled, path}: the configuration as the commands answer it.
Json config_to_json(const VaultConfig& config);
// Creates an enabled vault's folder, moves the media to the new storage root, then stores the
// configuration (atomically, through "config.json.tmp").
Result<void> save_config(const platform::Paths& paths, const storage::LiveSessions& live, const VaultConfig& config);
// "<Documents>/Quarn知识库" as text; nothing is created or tested.
Result<std::string> default_path(const platform::Paths& paths);

// The note file's text; none while the vault is off or when there is no readable file.
Result<std::optional<std::string>> read_note(const platform::Paths& paths, std::string_view file_id);
// Fails with "Local vault is disabled" while the vault is off.
Result<void> write_note(const platform::Paths& paths, const VaultNote& note);
// Deletes the note's file (failures dropped) and its entry.
Result<void> remove_note(const platform::Paths& paths, std::string_view file_id);

struct VaultSyncResult {
    std::size_t written = 0;
    std::size_t failed = 0;
    std::vector<std::string> errors;  // "<title>: <failure>" per failed note, in input order
};
// Called after each note with the notes done so far (failures included), the total and its title.
using SyncProgress = std::function<void(std::size_t done, std::size_t total, const std::string& title)>;
// Writes every note, each failure on its own; the collection is saved once, after the last note.
Result<VaultSyncResult> write_notes(const platform::Paths& paths, const std::vector<VaultNote>& notes,
                                    const SyncProgress& progress);
host::Json sync_result_to_json(const VaultSyncResult& result);

}  // namespace quarn::vault
