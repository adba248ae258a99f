// The vault's configuration and the notes that the front end composes: what the vault commands do.
#include <fmt/format.h>

#include "core/json.h"
#include "platform/paths.h"
#include "storage/file_ops.h"
#include "store/store.h"
#include "vault/note_files.h"
#include "vault/vault.h"

namespace quarn::vault {
namespace {

// The failure text of write_note and write_notes while the vault is off; read_note and remove_note
// return nothing instead.
constexpr std::string_view kDisabled = "Local vault is disabled";
// Only proposed as a path by default_path; nothing here creates it.
constexpr std::string_view kDefaultFolderName = "Quarn知识库";

// The enabled vault's folder, created; the front end's notes are written only there.
Result<fs::path> enabled_vault_folder(const platform::Paths& paths) {
    // The steps run in order and the first failure is returned; the folder exists before any note
    // is written into it.
    VaultConfig config = TRY(storage::load_vault_config(paths));
    if (!config.enabled) return fail(std::string(kDisabled));
    fs::path folder = TRY(storage::resolve_vault_folder(config));
    TRY(storage::create_folder(folder));
    return folder;
}

}  // namespace

// All three members are required, so a note lacking any of them fails to decode.
Result<void> decode(const json::Value& value, VaultNote& note) {
    return json::decode_struct(value, "VaultNote",
                               {json::required("fileId", note.file_id), json::required("title", note.title),
                                json::required("markdown", note.markdown)});
}

// No lock is taken, so the entries may be stale by the time they are used.
Result<VaultEntries> load_entries(const platform::Paths& paths, std::string_view collection) {
    fs::path file = TRY(local_store::collection_index_path(paths, collection));
    std::vector<Json> records = TRY(local_store::read_records(file));
    return VaultEntries(std::move(records));
}

Json config_to_json(const VaultConfig& config) {
    return {{"enabled", config.enabled}, {"path", config.path ? Json(*config.path) : Json(nullptr)}};
}

Result<void> save_config(const platform::Paths& paths, const storage::LiveSessions& live, const VaultConfig& config) {
    // The stored configuration is read before the new one is written, so relocate_media sees both
    // the old and the new root.
    VaultConfig stored = TRY(storage::load_vault_config(paths));
    if (config.enabled) {
        fs::path folder = TRY(storage::resolve_vault_folder(config));
        TRY(storage::create_folder(folder));
    }
    // Runs before the configuration is written; when moving fails, the stored configuration stays
    // the old one.
    TRY(storage::relocate_media(paths, live, stored, config));
    fs::path file = TRY(storage::vault_config_path(paths));
    std::string text = TRY(local_store::to_pretty_json(config_to_json(config)));
    return local_store::write_atomic_via(file, text, "json.tmp");
}

Result<std::string> default_path(const platform::Paths& paths) {
    auto documents = paths.document_dir();
    if (!documents) return fail("unknown path");
    return path_text(*documents / fs::path(std::string(kDefaultFolderName)));
}

Result<std::optional<std::string>> read_note(const platform::Paths& paths, std::string_view file_id) {
    VaultConfig config = TRY(storage::load_vault_config(paths));
    // A disabled or unresolvable vault answers none rather than a failure.
    if (!config.enabled) return std::nullopt;
    auto folder = storage::resolve_vault_folder(config);
    if (!folder) return std::nullopt;
    VaultEntries entries = TRY(load_entries(paths, kNoteEntries));
    auto name = entries.file_name(file_id);
    // A file of that name that the note did not write is the user's, not the note.
    if (!name || !is_single_name(*name) || !is_notes_own_file(NotePlace(*folder, path_text(*folder)), entries, file_id, *name))
        return std::nullopt;
    auto text = local_store::read_utf8_file(*folder / *name);
    if (!text) return std::nullopt;
    return *text;
}

Result<void> write_note(const platform::Paths& paths, const VaultNote& note) {
    // The enabled check comes before the lock, and the entries are saved only after the file was
    // written, so a failed write leaves the collection unsaved.
    fs::path folder = TRY(enabled_vault_folder(paths));
    auto collection = TRY(EntryCollection::open(paths, kNoteEntries));
    TRY(write_note_file(folder, note, collection.entries()));
    return collection.save();
}

Result<void> remove_note(const platform::Paths& paths, std::string_view file_id) {
    VaultConfig config = TRY(storage::load_vault_config(paths));
    // While the vault is off, neither the file nor the entry is touched.
    if (!config.enabled) return {};
    auto collection = TRY(EntryCollection::open(paths, kNoteEntries));
    VaultEntries& entries = collection.entries();
    auto name = entries.file_name(file_id);
    if (!name) return {};
    // Only the note's own file goes; the entry goes in any case.
    if (auto folder = storage::resolve_vault_folder(config); folder && is_single_name(*name) &&
                                                             is_notes_own_file(NotePlace(*folder, path_text(*folder)),
                                                                               entries, file_id, *name)) {
        std::error_code ignored;
        // A failed deletion is ignored; the entry is removed anyway.
        fs::remove(*folder / *name, ignored);
    }
    entries.remove(file_id);
    return collection.save();
}

Result<VaultSyncResult> write_notes(const platform::Paths& paths, const std::vector<VaultNote>& notes,
                                    const SyncProgress& progress) {
    // One lock is held for the whole sync, and the entries change in memory note by note.
    fs::path folder = TRY(enabled_vault_folder(paths));
    auto collection = TRY(EntryCollection::open(paths, kNoteEntries));
    VaultSyncResult result;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // A failing note is counted and reported but does not stop the rest; its entry is not
        // updated.
        if (auto written = write_note_file(folder, notes[i], collection.entries())) {
            ++result.written;
        } else {
            ++result.failed;
            result.errors.push_back(fmt::format("{}: {}", notes[i].title, written.error()));
        }
        // Failures count as done: with three notes and the second failing, progress gets 1, 2 and
        // 3 of 3.
        if (progress) progress(i + 1, notes.size(), notes[i].title);
    }
    // A failed save loses the result even though the files were written.
    TRY(collection.save());
    return result;
}

host::Json sync_result_to_json(const VaultSyncResult& result) {
    return {{"written", result.written}, {"failed", result.failed}, {"errors", result.errors}};
}

}  // namespace quarn::vault
