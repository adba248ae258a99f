// The categories of Quarn's data: their folders, how much each takes on disk, and opening one in the
// file manager.
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/disk_space.h"
#include "platform/opener.h"
#include "platform/paths.h"
#include "storage/file_ops.h"
#include "storage/storage.h"
#include "store/store.h"

namespace quarn::storage {
namespace {

// The order here is the order storage_usage reports. category_folders knows every id except
// "logs", which category_size and storage_reveal handle on their own.
constexpr std::array<std::string_view, 7> kCategories = {"stt",   "inspirations", "recovery", "transcriptions",
                                                         "vault", "reports",      "logs"};

// Sums the product's log files from list_log_files. If the log folder cannot be resolved the
// result is 0, and a file whose size cannot be read is skipped instead of failing the sum.
std::uint64_t log_files_size(const platform::Paths& paths) {
    auto dir = paths.app_log_dir();
    if (!dir) return 0;
    std::uint64_t total = 0;
    for (const fs::path& file : list_log_files(*dir)) {
        std::error_code error;
        auto size = fs::file_size(file, error);
        if (!error) total += size;
    }
    return total;
}

// Any failure from category_folders, such as an unknown id or no data folder, counts as 0 bytes.
// An unconfigured vault gives an empty list and also 0, so one category never fails the whole
// report.
std::uint64_t category_size(const platform::Paths& paths, std::string_view category) {
    if (category == "logs") return log_files_size(paths);
    auto folders = category_folders(paths, category);
    if (!folders) return 0;
    std::uint64_t total = 0;
    for (const fs::path& folder : *folders) dir_size(folder, total);
    return total;
}

}  // namespace

// Creates the data folder through ensure_app_data_dir before mapping. Only "stt" and
// "transcriptions" give more than one folder; "logs" is not mapped here and fails as unknown.
Result<std::vector<fs::path>> category_folders(const platform::Paths& paths, std::string_view category) {
    fs::path data = TRY(local_store::ensure_app_data_dir(paths));
    if (category == "stt") return std::vector{data / "local-asr-models", data / "stt-runtimes", data / "mlx-venv"};
    // TRY stays out of braced lists: leaving one early skips the destructors of its elements.
    if (category == "inspirations") {
        fs::path folder = TRY(media_dir(paths, MediaKind::Inspirations));
        return std::vector{folder};
    }
    if (category == "recovery") {
        fs::path folder = TRY(media_dir(paths, MediaKind::LiveRecordings));
        return std::vector{folder};
    }
    if (category == "transcriptions") {
        fs::path edits = TRY(media_dir(paths, MediaKind::AudioEdits));
        return std::vector{data / "local-transcriptions", edits};
    }
    if (category == "vault") {
        auto vault = TRY(configured_vault_folder(paths));
        // An unset vault is an empty list, not an error; storage_reveal turns it into one.
        return vault ? std::vector{*vault} : std::vector<fs::path>{};
    }
    if (category == "reports") return std::vector{data / "reports"};
    return fail(fmt::format("Unknown storage category: {}", category));
}

// Adds into total recursively. It uses symlink_status, so links to folders are never followed and
// a link cycle cannot recurse. A folder that cannot be listed stops silently and keeps what was
// already counted.
void dir_size(const fs::path& folder, std::uint64_t& total) {
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        fs::file_status status = it->symlink_status(entry_error);
        if (entry_error) continue;
        if (status.type() == fs::file_type::directory) {
            dir_size(it->path(), total);
        } else if (status.type() == fs::file_type::regular) {
            auto size = it->file_size(entry_error);
            if (!entry_error) total += size;
        }
        // Links, sockets and pipes hold no data of their own worth counting.
    }
}

std::optional<std::uint64_t> disk_space(const fs::path& path) {
    auto free = platform::free_disk_bytes(path);
    if (!free) return std::nullopt;
    return *free;
}

// The answer has the shape {"categories":[{"id":"stt","bytes":N},...],"freeBytes":M or
// null,"totalBytes":sum}. ordered_json keeps this key order, and freeBytes is null when the data
// folder or its free space is unavailable.
nlohmann::ordered_json storage_usage(const platform::Paths& paths) {
    auto categories = nlohmann::ordered_json::array();
    std::uint64_t total = 0;
    for (std::string_view id : kCategories) {
        std::uint64_t bytes = category_size(paths, id);
        categories.push_back({{"id", id}, {"bytes", bytes}});
        total += bytes;
    }
    nlohmann::ordered_json free = nullptr;
    if (auto data = local_store::ensure_app_data_dir(paths)) {
        if (auto bytes = disk_space(*data)) free = *bytes;
    }
    return {{"categories", std::move(categories)}, {"freeBytes", std::move(free)}, {"totalBytes", total}};
}

// The first folder is created if missing and then revealed. For example, "transcriptions" reveals
// data/local-transcriptions, never the audio-edits folder.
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
    if (folders.empty()) return fail("Storage category has no folder");
    TRY(create_folder(folders.front()));
    return opener.reveal(folders.front());
}

}  // namespace quarn::storage
