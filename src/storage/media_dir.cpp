/*
 * Works out where each media kind lives on disk. media_root picks the vault or the data folder,
 * media_folder adds the kind's subpath for that layout, and media_dir loads the vault config to
 * join the two. inside_media_folders checks a file against all four kind folders. The image
 * staging folder always stays below the data folder.
 */
#include "platform/paths.h"
#include "storage/file_ops.h"
#include "storage/media_layout.h"
#include "store/store.h"

namespace quarn::storage {

Result<MediaRoot> media_root(const platform::Paths& paths, const VaultConfig& config) {
    // If the vault is enabled but cannot be resolved, this falls back to the data folder and still
    // keeps vault_layout true. Names like "Recordings" then appear below the data folder.
    if (config.enabled) {
        if (auto vault = resolve_vault_folder(config)) return MediaRoot{*vault, true};
    }
    fs::path data = TRY(local_store::ensure_app_data_dir(paths));
    return MediaRoot{data, config.enabled};
}

fs::path media_folder(const MediaRoot& root, MediaKind kind) {
    const bool vault = root.vault_layout;
    switch (kind) {
    case MediaKind::Inspirations: return root.root / (vault ? "Inspirations" : "inspirations");
    case MediaKind::LiveRecordings:
        return vault ? root.root / "Recordings" : root.root / "live-translations" / "recovery";
    case MediaKind::AudioEdits: return root.root / (vault ? "Transcriptions" : "audio-edits");
    // In the vault layout this lies inside the LiveRecordings folder, at Recordings/Card.
    case MediaKind::CardRecordings: return vault ? root.root / "Recordings" / "Card" : root.root / "recordings" / "card";
    }
    // Reached only for a value outside the four enumerators.
    return root.root;
}

Result<fs::path> media_dir(const platform::Paths& paths, MediaKind kind) {
    VaultConfig config = TRY(load_vault_config(paths));
    MediaRoot root = TRY(media_root(paths, config));
    return media_folder(root, kind);
}

// Both the file and each folder are canonicalised, so links and ".." are resolved before
// comparing. A kind folder that does not exist is skipped, and any config or root failure answers
// false.
bool inside_media_folders(const platform::Paths& paths, const fs::path& file) {
    std::error_code error;
    const fs::path resolved = fs::canonical(file, error);
    if (error) return false;
    auto config = load_vault_config(paths);
    if (!config) return false;
    auto root = media_root(paths, *config);
    if (!root) return false;
    for (MediaKind kind : {MediaKind::Inspirations, MediaKind::LiveRecordings, MediaKind::AudioEdits,
                           MediaKind::CardRecordings}) {
        const fs::path folder = fs::canonical(media_folder(*root, kind), error);
        if (!error && strictly_inside(resolved, folder)) return true;
    }
    return false;
}

// Below the data folder whatever the vault setting. Unlike inspiration_staging_dir, this does not
// create the folder.
Result<fs::path> inspiration_staging_path(const platform::Paths& paths) {
    fs::path data = TRY(local_store::ensure_app_data_dir(paths));
    return data / "inspirations" / "staging";
}

Result<fs::path> inspiration_staging_dir(const platform::Paths& paths) {
    fs::path folder = TRY(inspiration_staging_path(paths));
    TRY(create_folder(folder));
    return folder;
}

}  // namespace quarn::storage
