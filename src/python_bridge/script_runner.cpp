// Running a bridge script: the interpreter with the script and its arguments, the model cache
// folders in its environment, both outputs drained; standard output is the answer, standard error
// the failure's text.

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logging.h"
#include "platform/child_process.h"
#include "python_bridge/environments.h"
#include "python_bridge/python_bridge.h"

namespace quarn::python_bridge {
namespace {

// A transcript of hours is a few megabytes of JSON; an answer beyond this is refused, never cut.
constexpr std::size_t kMaxOutputBytes = 64u << 20;
// The end of standard error is what explains a failure (a traceback ends with the exception).
constexpr std::size_t kMaxErrorBytes = 1u << 20;
constexpr std::size_t kLoggedErrorLines = 20;

std::string path_text(const fs::path& path) { return core::to_utf8_lossy(path.native()); }

Result<platform::ChildResult> run_script_child(const std::string& python, const std::vector<std::string>& args,
                                               std::map<std::string, std::optional<std::string>> env,
                                               const RunControl& control) {
    platform::ChildCommand command;
    command.program = python;
    command.args = args;
    command.env = std::move(env);
    platform::ChildRunOptions options;
    options.out.max_bytes = kMaxOutputBytes;
    options.err.max_bytes = kMaxErrorBytes;
    options.err.keep = platform::OutputHandling::Keep::last;
    options.timeout = control.time_limit;
    options.stop = control.stop;
    return platform::run_child(command, options);
}

// Why a run that did not exit by itself ended, or none when it did.
std::optional<std::string> early_end(const platform::ChildResult& run, std::string_view label,
                                     const RunControl& control) {
    if (run.ended == platform::ChildEnd::cancelled) return fmt::format("{} 已取消", label);
    if (run.ended == platform::ChildEnd::timed_out)
        return fmt::format("{} 超过 {} 秒未结束，已终止", label,
                           std::chrono::duration_cast<std::chrono::seconds>(control.time_limit.value_or(std::chrono::milliseconds(0))).count());
    return std::nullopt;
}

Result<std::string> utf8_output(platform::ChildResult& run) {
    if (run.out_truncated) return fail(fmt::format("script output exceeds {} bytes", kMaxOutputBytes));
    if (auto bad = core::first_invalid_utf8(run.out))
        return fail(fmt::format("invalid utf-8 sequence from index {}", *bad));
    return std::move(run.out);
}

std::string trimmed_error(const platform::ChildResult& run) {
    return std::string(core::trim_white_space(core::to_utf8_lossy(run.err)));
}

// The last lines of the text, each without its line end, joined with line feeds.
std::string last_lines(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    for (std::size_t seen = 0; start > 0; --start) {
        if (text[start - 1] != '\n') continue;
        if (++seen == count) break;
    }
    std::string tail;
    for (std::string_view rest = text.substr(start); !rest.empty();) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!tail.empty()) tail += '\n';
        tail += line;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return tail;
}

}  // namespace

Result<std::string> run_funasr_script(const platform::Paths& paths, const std::vector<std::string>& args,
                                      const fs::path& model_cache, const RunControl& control) {
    std::string python = TRY(ready_funasr_python(paths));
    auto run = TRY(run_script_child(python, args, {{"MODELSCOPE_CACHE", path_text(model_cache)}}, control));
    if (auto ended = early_end(run, "FunASR", control)) return fail(*ended);
    if (!run.exit.success()) {
        std::string error = trimmed_error(run);
        if (!error.empty()) return fail(std::move(error));
        return fail(fmt::format("FunASR exited with {}", run.exit.describe()));
    }
    return utf8_output(run);
}

Result<std::string> run_python_bridge(const std::string& python, const std::vector<std::string>& args,
                                      const fs::path& cache, const RunControl& control) {
    std::string label = args.empty() ? std::string() : path_text(fs::path(args.front()).filename());
    if (label.empty()) label = "python";
    std::string cache_text = path_text(cache);
    auto run = run_script_child(python, args, {{"MODELSCOPE_CACHE", cache_text}, {"HF_HOME", cache_text}}, control);
    if (!run) {
        logging::error("", "[stt] 无法启动 Python 桥 {}（{}）：{}", label, python, run.error());
        return fail(run.error());
    }
    if (auto ended = early_end(*run, fmt::format("Python 桥 {}", label), control)) {
        logging::error("", "[stt] {}", *ended);
        return fail(*ended);
    }
    if (!run->exit.success()) {
        std::string error = trimmed_error(*run);
        std::string status = run->exit.describe();
        logging::error("", "[stt] Python 桥 {} 异常退出（{}）：{}", label, status, last_lines(error, kLoggedErrorLines));
        if (error.empty()) return fail(fmt::format("MLX 进程退出：{}", status));
        return fail(std::move(error));
    }
    return utf8_output(*run);
}

}  // namespace quarn::python_bridge
