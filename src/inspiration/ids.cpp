// Which ids and file names may reach the file system, and the media folder an id names.

#include <algorithm>

#include "inspiration/inspiration.h"
#include "storage/storage.h"

namespace quarn::inspiration {

std::string_view folder_name(std::string_view id) {
    if (id.starts_with(kIdPrefix)) id.remove_prefix(kIdPrefix.size());
    return id;
}

bool usable_file_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

bool usable_id(std::string_view id) { return usable_file_name(folder_name(id)); }

Result<fs::path> media_dir(const platform::Paths& paths, std::string_view id) {
    if (!usable_id(id)) return fail("Invalid inspiration id");
    return TRY(storage::media_dir(paths, storage::MediaKind::Inspirations)) / std::string(folder_name(id));
}

}  // namespace quarn::inspiration
