#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "storage/attachments.h"
#include "core/text.h"
#include "store/store.h"

namespace quarn::storage {
namespace {

namespace fs = std::filesystem;

// A path that names a file: not empty, not a root, not ending in "/", "." or "..".
bool names_a_file(const fs::path& path) {
    if (!path.has_filename()) return false;
    fs::path name = path.filename();
    return name != "." && name != "..";
}

}  // namespace

Result<nlohmann::json> attachment_save(std::string_view url, std::string_view path, const AttachmentLimits& limits) {
    const fs::path target(path);
    if (!names_a_file(target)) return fail("invalid target path");
    std::string body = TRY(fetch_attachment(url, limits));

    std::error_code error;
    const fs::path absolute = fs::absolute(target, error);
    if (error) return fail(fmt::format("create target dir: {}", os_error_text(error)));
    fs::create_directories(absolute.parent_path(), error);
    if (error) return fail(fmt::format("create target dir: {}", os_error_text(error)));
    // Atomic, so an interrupted download never leaves a half-written file at the path.
    auto written = local_store::write_atomic(absolute, body);
    if (!written) return fail(fmt::format("write attachment: {}", written.error()));
    return nlohmann::json{{"path", std::string(path)}};
}

Result<std::string> attachment_text(std::string_view url, const AttachmentLimits& limits) {
    return core::to_utf8_lossy(TRY(fetch_attachment(url, limits)));
}

}  // namespace quarn::storage
