// Opening a category's folder in the file manager.
#include "platform/opener.h"
#include "platform/paths.h"
#include "storage/file_ops.h"

namespace quarn::storage {

// The vault folder is revealed as configured and is never created here; the log folder and another
// category's folder are created first.
Result<void> storage_reveal(const platform::Paths& paths, platform::Opener& opener, std::string_view category) {
    if (category == "vault") {
        auto folder = TRY(configured_vault_folder(paths));
        if (!folder) return fail("Vault folder is not configured");
        return opener.reveal(*folder);
    }
    if (category == "logs") {
        fs::path dir = TRY(resolve_log_dir(paths));
        TRY(create_folder(dir));
        return opener.reveal(dir);
    }
    auto folders = TRY(category_folders(paths, category));
    // A category without folders fails here, and of several folders only the first is revealed.
    if (folders.empty()) return fail("Storage category has no folder");
    TRY(create_folder(folders.front()));
    return opener.reveal(folders.front());
}

}  // namespace quarn::storage
