#include "storage/file_ops.h"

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

}  // namespace quarn::storage
