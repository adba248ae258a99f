// The offline runtime: the folder of the current version and whether it holds a complete runtime.
// What is on disk decides, every time; nothing is remembered.

#include <array>

#include "config/config.h"
#include "platform/paths.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

constexpr std::string_view kPlatformFolder = "linux-x86_64";
// The programs the Linux engines run. Libraries such as the Vulkan loader come from the system, so
// the archive need not ship them.
constexpr std::array<std::string_view, 4> kRuntimeFiles = {"whisper-cli", "vibeasr", "ffmpeg", "ffprobe"};

bool non_empty_regular_file(const fs::path& file) {
    std::error_code error;
    auto status = fs::symlink_status(file, error);
    if (error || !fs::is_regular_file(status)) return false;
    auto size = fs::file_size(file, error);
    return !error && size > 0;
}

}  // namespace

std::string_view sidecar_file_name(std::string_view name) {
    // whisper.cpp installs its command-line program under this name; a plain "whisper" on PATH is
    // often another project's program with other arguments.
    return name == "whisper" ? "whisper-cli" : name;
}

std::string runtime_version_tag() { return "v" + std::string(config::kAppVersion); }

fs::path runtime_dir(const platform::Paths& paths, std::string_view tag) {
    auto data = local_store::ensure_app_data_dir(paths);
    if (!data) return {};
    return *data / "stt-runtimes" / tag / kPlatformFolder;
}

bool runtime_files_present(const fs::path& dir) {
    for (std::string_view name : kRuntimeFiles)
        if (!non_empty_regular_file(dir / name)) return false;
    return true;
}

bool runtime_ready(const fs::path& dir) {
    return runtime_files_present(dir) || runtime_files_present(QUARN_DEV_SIDECARS_DIR);
}

}  // namespace quarn::stt
