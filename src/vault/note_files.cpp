// Note files in the vault: the notes root, the choice of a file name that clashes with no other
// note and no file of the user's, the write through a temporary sibling, media copies, and the
// removal of host notes.
#include <fmt/format.h>

#include "core/text.h"
#include "platform/paths.h"
#include "storage/file_ops.h"
#include "store/store.h"
#include "vault/note_files.h"
#include "vault/note_text.h"
#include "vault/vault.h"

namespace quarn::vault {
namespace {

constexpr std::size_t kClashSuffixChars = 6;
constexpr int kMaxNumberedNames = 1000;
// NAME_MAX less the ".tmp" that the temporary sibling adds.
constexpr std::size_t kMaxFileNameBytes = 255 - 4;

bool exists_at(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// stem + tail + ".md", the stem shortened by whole characters when the name would not fit.
std::string fitted_name(std::string_view stem, std::string_view tail) {
    const std::size_t room = kMaxFileNameBytes - tail.size() - 3;
    std::string_view kept = stem;
    while (kept.size() > room) kept = first_chars(kept, char_count(kept) - 1);
    if (kept.size() != stem.size()) {
        kept = trim_unicode(kept);
        while (!kept.empty() && kept.back() == '.') kept = trim_unicode(kept.substr(0, kept.size() - 1));
        if (kept.empty()) kept = "untitled";
    }
    return fmt::format("{}{}.md", kept, tail);
}

// Calls try_name with the names in order until it accepts one: the stem, then with growing
// parts of the id's letters and digits, then with a number as well.
template <typename F>
std::optional<std::string> first_accepted_name(std::string_view stem, std::string_view id, F&& try_name) {
    if (std::string name = fitted_name(stem, ""); try_name(name)) return name;
    const std::string letters = ascii_alnum_prefix(id, std::string::npos);
    for (std::size_t length = kClashSuffixChars; !letters.empty(); ++length) {
        if (std::string name = fitted_name(stem, "-" + letters.substr(0, length)); try_name(name)) return name;
        if (length >= letters.size()) break;
    }
    for (int number = 2; number < kMaxNumberedNames; ++number) {
        std::string tail = letters.empty() ? fmt::format("-{}", number) : fmt::format("-{}-{}", letters, number);
        if (std::string name = fitted_name(stem, tail); try_name(name)) return name;
    }
    return std::nullopt;
}

bool is_users_file(const NotePlace& place, const VaultEntries& entries, std::string_view id, std::string_view name) {
    return exists_at(place.folder / name) && !is_notes_own_file(place, entries, id, name);
}

}  // namespace

bool is_single_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string path_text(const fs::path& path) { return core::to_utf8_lossy(path.native()); }

bool is_notes_own_file(const NotePlace& place, const VaultEntries& entries, std::string_view id,
                       std::string_view name) {
    if (entries.file_name(id) != name) return false;
    if (entries.root(id) == place.root_text) return true;
    auto stored = entries.hash(id);
    auto content = local_store::read_utf8_file(place.folder / name);
    return stored && content && *content && content_hash(**content) == *stored;
}

NotePlace::NotePlace(fs::path folder_, std::string root_text_)
    : folder(std::move(folder_)), root_text(std::move(root_text_)) {}

Result<std::string> choose_file_name(const NotePlace& place, const VaultEntries& entries, std::string_view id,
                                     std::string_view title) {
    const std::string stem = note_file_name(title);
    auto chosen = first_accepted_name(stem, id, [&](const std::string& name) {
        return !entries.file_name_taken(id, name) && !is_users_file(place, entries, id, name);
    });
    if (!chosen) return fail(fmt::format("No free file name for the note \"{}\" in {}", stem, path_text(place.folder)));
    // The renamed note's old file goes, but only when it is the note's own.
    auto old = entries.file_name(id);
    if (old && *old != *chosen && is_single_name(*old) && is_notes_own_file(place, entries, id, *old)) {
        std::error_code ignored;
        fs::remove(place.folder / *old, ignored);
    }
    return *chosen;
}

Result<void> write_note_text(const fs::path& file, std::string_view content) {
    return local_store::write_atomic_via(file, content, "md.tmp");
}

Result<fs::path> notes_root(const platform::Paths& paths, const VaultConfig& config) {
    std::optional<fs::path> root;
    if (config.enabled) {
        if (auto vault = storage::resolve_vault_folder(config)) root = *vault;
    }
    if (!root) {
        fs::path data = TRY(local_store::ensure_app_data_dir(paths));
        root = data / "vault";
    }
    TRY(storage::create_folder(*root));
    return *root;
}

Result<void> write_note_file(const fs::path& folder, const VaultNote& note, VaultEntries& entries) {
    const NotePlace place(folder, path_text(folder));
    std::string name = TRY(choose_file_name(place, entries, note.file_id, note.title));
    TRY(write_note_text(folder / name, note.markdown));
    entries.put(note.file_id, name, note.title, content_hash(note.markdown), place.root_text);
    return {};
}

Result<void> write_entry(const platform::Paths& paths, const VaultEntryNote& note) {
    VaultConfig config = TRY(storage::load_vault_config(paths));
    fs::path root = TRY(notes_root(paths, config));
    const NotePlace place(root / note.section, path_text(root));
    TRY(storage::create_folder(place.folder));
    for (const VaultAttachment& attachment : note.attachments) {
        fs::path target = root / attachment.relative;
        if (exists_at(target) || !exists_at(attachment.source)) continue;
        TRY(storage::create_folder(target.parent_path()));
        std::error_code ignored;  // a copy that fails is tried again at the next write
        fs::copy_file(attachment.source, target, fs::copy_options::none, ignored);
    }
    auto collection = TRY(EntryCollection::open(paths, kHostEntries));
    VaultEntries& entries = collection.entries();
    const std::string hash = content_hash(note.markdown);
    if (auto name = entries.file_name(note.id); name && entries.hash(note.id) == hash &&
                                                entries.root(note.id) == place.root_text && is_single_name(*name) &&
                                                exists_at(place.folder / *name))
        return {};
    std::string name = TRY(choose_file_name(place, entries, note.id, note.title));
    TRY(write_note_text(place.folder / name, note.markdown));
    entries.put(note.id, name, note.title, hash, place.root_text);
    return collection.save();
}

void remove_entry(const platform::Paths& paths, std::string_view id, std::string_view section,
                  std::optional<std::string_view> attachment_folder) {
    auto config = storage::load_vault_config(paths);
    if (!config) return;
    auto root = notes_root(paths, *config);
    if (!root) return;
    auto collection = EntryCollection::open(paths, kHostEntries);
    if (!collection) return;
    VaultEntries& entries = collection->entries();
    auto name = entries.file_name(id);
    if (!name) return;
    // Only the note's own file is deleted, and nothing outside its folder; the attachment folder
    // goes with it, under the same root.
    const NotePlace place(*root / section, path_text(*root));
    if (is_single_name(*name) && is_notes_own_file(place, entries, id, *name)) {
        std::error_code ignored;
        fs::remove(place.folder / *name, ignored);
        if (attachment_folder && is_single_name(*attachment_folder))
            fs::remove_all(*root / "attachments" / *attachment_folder, ignored);
    }
    entries.remove(id);
    (void)collection->save();
}

}  // namespace quarn::vault
