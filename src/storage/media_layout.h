#pragma once
// The two media layouts: below the data folder, or below the vault folder with readable names.

#include "storage/storage.h"

namespace quarn::storage {

struct MediaRoot {
    fs::path root;
    bool vault_layout = false;
};

// The vault folder when enabled and resolvable, else the data folder; the layout follows
// `enabled` alone.
Result<MediaRoot> media_root(const platform::Paths& paths, const VaultConfig& config);
fs::path media_folder(const MediaRoot& root, MediaKind kind);

}  // namespace quarn::storage
