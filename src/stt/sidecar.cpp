// Finding a sidecar program: the current version's runtime folder first, then the system's own
// programs on PATH (Debian's ffmpeg and ffprobe, a whisper-cli the user built). Each program is
// looked up on its own, so a folder holding only whisper-cli serves whisper. The disk decides on
// every call.

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/child_process.h"
#include "platform/paths.h"
#include "stt/stt.h"

namespace quarn::stt {
namespace {


bool executable_file(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(fs::status(file, error)) && ::access(file.c_str(), X_OK) == 0;
}

bool plain_program_name(std::string_view name) {
    return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

}  // namespace

Result<fs::path> resolve_sidecar(const platform::Paths& paths, std::string_view name) {
    if (!plain_program_name(name)) return fail(fmt::format("无效的程序名：{}", name));
    // Without a data folder there is no runtime: names relative to the working folder are never tried.
    const std::string file(sidecar_file_name(name));
    fs::path runtime = runtime_dir(paths, runtime_version_tag());
    if (!runtime.empty() && executable_file(runtime / file)) return runtime / file;
    if (auto on_path = platform::find_program(file)) return *on_path;
    // Names the program and the places looked at, so the user knows what to put where.
    return fail(fmt::format("未找到 {}（已查找 {} 和 PATH），请按“离线转写设置”安装它", file,
                            runtime.empty() ? std::string("-") : runtime.string()));
}

std::string thread_count() {
    unsigned threads = std::thread::hardware_concurrency();
    return std::to_string(threads == 0 ? 4u : std::min(threads, 8u));
}

}  // namespace quarn::stt
