// Replacing the executable: the new program goes to a sibling, is synced and renamed over the old
// one, so a crash at any point leaves one whole program in place.

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "store/atomic_file.h"
#include "updater/updater.h"

namespace quarn::updater {

namespace fs = std::filesystem;

Result<fs::path> running_program_path() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail(fmt::format("cannot find this program's file: {}", error.message()));
    // Once replaced, the link names the old, unlinked file; the new one has its name.
    std::string text = path.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
}

Result<void> install_package(const fs::path& executable, std::string_view package) {
    auto refused = [&](std::string_view why) {
        return fail(fmt::format("Quarn cannot replace {} ({}); a system-wide install is updated by its package manager",
                                executable.string(), why));
    };
    if (package.empty()) return fail("the update package is empty");
    if (::access(executable.parent_path().c_str(), W_OK) != 0 ||
        (fs::exists(executable) && ::access(executable.c_str(), W_OK) != 0))
        return refused("it is not writable");
    auto file = local_store::AtomicFile::create(executable);
    if (!file) return refused(file.error());
    if (auto step = file->set_mode(0755); !step) return refused(step.error());
    if (auto step = file->write(package); !step) return refused(step.error());
    if (auto step = file->commit(); !step) return refused(step.error());
    return {};
}

}  // namespace quarn::updater
