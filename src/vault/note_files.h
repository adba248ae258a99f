#pragma once
// The steps that both note writers share: where a note lies, the file name it gets, the write.

#include "vault/vault.h"

namespace quarn::vault {

// The folder a note's file lies in, and its entries' `root` text for that folder.
struct NotePlace {
    NotePlace(fs::path folder, std::string root_text);
    fs::path folder;
    std::string root_text;
};

// The file name for the note of `id`: its stem, or a suffixed name when another entry or a file
// of the user's holds that one. A renamed note's old file is deleted.
Result<std::string> choose_file_name(const NotePlace& place, const VaultEntries& entries, std::string_view id,
                                     std::string_view title);
// True when `name` in the place is the note's own file: its entry names it under this root, or it
// holds exactly what the entry last wrote (a vault copied or moved by hand). Any other file there
// is the user's.
bool is_notes_own_file(const NotePlace& place, const VaultEntries& entries, std::string_view id,
                       std::string_view name);
// Writes through "<name>.md.tmp" and a rename over the target.
Result<void> write_note_text(const fs::path& file, std::string_view content);

// One path component that names an entry inside a folder: not empty, ".", ".." or with a separator.
bool is_single_name(std::string_view name);
// A path as text, ill-formed sequences replaced by U+FFFD.
std::string path_text(const fs::path& path);

}  // namespace quarn::vault
