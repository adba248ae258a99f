/*
 * Checks that the path exists, makes it absolute and normal, then passes it to the backend's
 * show_item; the recording backend either stores it or fails.
 */
#include "platform/opener.h"

namespace quarn::platform {

Result<void> Opener::reveal(const std::filesystem::path& path) {
    std::error_code error;
    // When exists itself errs, that error is reported; a plain absence is reported as ENOENT text.
    if (!std::filesystem::exists(path, error))
        return fail(os_error_text(error ? error : std::make_error_code(std::errc::no_such_file_or_directory)));
    // "/a/b/" would otherwise name "/a/b" as its own parent.
    std::filesystem::path item = std::filesystem::absolute(path, error).lexically_normal();
    // The root "/" has no relative path, so it is kept as is rather than replaced by its parent.
    if (!item.has_filename() && item.has_relative_path()) item = item.parent_path();
    return show_item(item);
}

Result<void> RecordingOpener::show_item(const std::filesystem::path& path) {
    if (m_failure) return fail(*m_failure);
    m_revealed.push_back(path);
    return {};
}

}  // namespace quarn::platform
