/*
 * Records save-dialog paths and looks them up, resolving both sides the same way so that two
 * spellings of one file match.
 */
#include "shell/shell.h"

namespace quarn::shell {
namespace {

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code error;
    auto canonical = std::filesystem::weakly_canonical(path, error);
    // When resolution fails, the lexically normal form is the key, so a/./b still matches a/b.
    return error ? path.lexically_normal() : canonical;
}

}  // namespace

void SaveDialogChoices::remember(const std::filesystem::path& path) {
    auto key = resolved(path);
    std::lock_guard lock(m_mutex);
    m_paths.insert(std::move(key));
}

bool SaveDialogChoices::chosen(const std::filesystem::path& path) const {
    auto key = resolved(path);
    std::lock_guard lock(m_mutex);
    return m_paths.contains(key);
}

}  // namespace quarn::shell
