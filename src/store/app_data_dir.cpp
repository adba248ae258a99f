/*
 * Creates the application data folder on demand and derives the path of a collection's index file
 * inside it, creating that collection's folder as well. A collection name that could climb out of
 * the data folder or reach into a subfolder is refused before any folder is made.
 */
#include <fmt/format.h>

#include "platform/paths.h"
#include "store/store.h"

namespace quarn::local_store {
namespace {

Result<void> create_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error));
    return {};
}

// Collection names come from code, but a name that could leave the data folder is refused anyway.
bool is_plain_folder_name(std::string_view name) {
    // Refuses "", ".", "..", any "/" and an embedded NUL; for example "a/b" fails and "notes"
    // passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

Result<fs::path> ensure_app_data_dir(const platform::Paths& paths) {
    fs::path folder = TRY(paths.app_data_dir());
    TRY(create_folder(folder));
    return folder;
}

Result<fs::path> collection_index_path(const platform::Paths& paths, std::string_view collection) {
    if (!is_plain_folder_name(collection)) return fail(fmt::format("Invalid collection name: {}", collection));
    fs::path file = TRY(ensure_app_data_dir(paths)) / collection / "index.json";
    TRY(create_folder(file.parent_path()));
    return file;
}

}  // namespace quarn::local_store
