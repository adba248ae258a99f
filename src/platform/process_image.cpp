/*
 * Names a process's executable from the /proc/<pid>/exe link, falling back to its comm name when
 * the link cannot be read.
 */
#include "platform/process_image.h"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

namespace quarn::platform {

std::optional<std::string> process_image_name(std::uint32_t pid) {
    // Pid 0 has no /proc entry, so it is rejected up front.
    if (pid == 0) return std::nullopt;
    const std::filesystem::path proc = std::filesystem::path("/proc") / std::to_string(pid);
    std::error_code error;
    auto image = std::filesystem::read_symlink(proc / "exe", error);
    if (!error) {
        std::string name = image.filename().string();
        // The kernel marks an executable replaced on disk since the process started.
        constexpr std::string_view kDeleted = " (deleted)";
        // E.g. "tool (deleted)" becomes "tool".
        if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
        return name;
    }
    std::ifstream comm(proc / "comm");
    std::string name;
    // A vanished process or an empty comm gives no name.
    if (!comm || !std::getline(comm, name)) return std::nullopt;
    return name;
}

}  // namespace quarn::platform
