// Run folders: one private folder in the system's temporary folder per engine run, holding the
// converted audio and the sidecar's output, removed with everything in it when the run ends.

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/random.h"
#include "stt/stt.h"

namespace quarn::stt {

Result<fs::path> create_run_dir() {
    std::error_code error;
    fs::path temp = fs::temp_directory_path(error);
    fs::path dir = temp / ("quarn-stt-" + core::new_uuid_v4());
    auto failed = [&](const std::error_code& cause) {
        return fail(fmt::format("无法创建转写临时目录（{}）：{}", dir.string(), cause.message()));
    };
    if (error) return failed(error);
    fs::create_directories(temp, error);
    if (error) return failed(error);
    // Owner only: the folder holds the user's audio and transcript in a folder every user can list.
    // A folder that exists already is someone else's and never used.
    if (::mkdir(dir.c_str(), 0700) != 0) return failed(std::error_code(errno, std::system_category()));
    return dir;
}

RunDirGuard::~RunDirGuard() {
    if (m_dir.empty()) return;
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
}

}  // namespace quarn::stt
