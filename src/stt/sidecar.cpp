// Finding a sidecar program: the current version's offline runtime first, then the system's own
// programs on PATH (Debian's ffmpeg and ffprobe serve when no runtime is installed). The disk decides
// on every call.

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/child_process.h"
#include "platform/paths.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {

constexpr std::string_view kSidecarMissing = "离线转写组件尚未下载，请先安装任意离线模型以自动获取运行时";

bool executable_file(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(fs::status(file, error)) && ::access(file.c_str(), X_OK) == 0;
}

bool plain_program_name(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

Result<fs::path> resolve_sidecar(const platform::Paths& paths, std::string_view name) {
    if (!plain_program_name(name)) return fail(std::string(kSidecarMissing));
    // Without a data folder there is no runtime: names relative to the working folder are never tried.
    fs::path runtime = runtime_dir(paths, runtime_version_tag());
    if (!runtime.empty() && runtime_ready(runtime) && executable_file(runtime / name)) return runtime / name;
    if (auto on_path = platform::find_program(std::string(name))) return *on_path;
    return fail(std::string(kSidecarMissing));
}

std::string thread_count() {
    unsigned threads = std::thread::hardware_concurrency();
    return std::to_string(threads == 0 ? 4u : std::min(threads, 8u));
}

}  // namespace quarn::stt
