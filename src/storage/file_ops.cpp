/*
 * Small file-system helpers that turn each std::error_code failure into a failed Result carrying
 * os_error_text, so callers can pass errors up with TRY. The storage code uses them when clearing,
 * relocating and deleting session folders.
 */
#include "storage/file_ops.h"

#include <algorithm>

namespace quarn::storage {

Result<void> create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error));
    return {};
}

Result<void> remove_entry(const fs::path& entry) {
    std::error_code error;
    fs::remove_all(entry, error);
    if (error) return fail(os_error_text(error));
    return {};
}

bool is_folder(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.is_directory(error);
}

// Compares whole components, not characters. For example, folder /a/b with path /a/b/c is true;
// path /a/b is false because nothing follows the match; path /a/bc is false because "bc" differs
// from "b".
bool strictly_inside(const fs::path& path, const fs::path& folder) {
    auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return folder_end == folder.end() && path_at != path.end();
}

// Subfolders are found through symlink_status, so a link to a folder is not walked into. Existing
// files at the target are overwritten. The first failure stops the copy and leaves a partial tree,
// which the caller must remove.
Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code error;
    fs::directory_iterator it(source, error);
    if (error) return fail(os_error_text(error));
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        fs::path to = target / it->path().filename();
        std::error_code entry_error;
        if (it->symlink_status(entry_error).type() == fs::file_type::directory) {
            TRY(create_folder(to));
            TRY(copy_dir_recursive(it->path(), to));
            continue;
        }
        fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, entry_error);
        if (entry_error) return fail(os_error_text(entry_error));
    }
    // An iteration error ends the loop as if the listing were done, so it is reported only here.
    if (error) return fail(os_error_text(error));
    return {};
}

}  // namespace quarn::storage
