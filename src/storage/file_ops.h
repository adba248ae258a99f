#pragma once
// File-system steps whose failures become the system's error text.

#include "storage/storage.h"

namespace quarn::storage {

// Creates folder with any missing parents.
Result<void> create_folder(const fs::path& folder);
// Deletes a file, a link, or a folder with everything in it.
Result<void> remove_entry(const fs::path& entry);
// True for a folder, also one reached through a link.
bool is_folder(const fs::directory_entry& entry);
// Whether path lies below folder, folder itself excluded; both already canonical.
bool strictly_inside(const fs::path& path, const fs::path& folder);

}  // namespace quarn::storage
