// The engines' Python environments: where each interpreter is, how an environment is created from
// a system Python, and the pip installs that make an engine's packages importable. Creating and
// installing run under a lock per environment, so a model download and a transcription that both
// find the environment missing do not build it over each other.

#include <array>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logging.h"
#include "platform/child_process.h"
#include "python_bridge/environments.h"
#include "python_bridge/python_bridge.h"
#include "store/store.h"

namespace quarn::python_bridge {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Bounds on children that should end on their own: a version query, an import probe (a first
// import of torch compiles bytecode for a while), a venv creation, a pip install of large wheels.
constexpr milliseconds kVersionLimit = 30s;
constexpr milliseconds kProbeLimit = 5min;
constexpr milliseconds kVenvLimit = 15min;
constexpr milliseconds kPipLimit = 90min;

struct EnvironmentSpec {
    const char* override_variable;
    std::string_view dev_folder;   // under the source folder recorded at build time
    std::string_view data_folder;  // in the data folder
    std::vector<std::string_view> system_interpreters;
    bool trial_run;  // each candidate must answer --version first
};

const EnvironmentSpec& spec_of(Environment environment) {
    // The FunASR and speaker-embedding environments try "python" before "python3" (the `py`
    // launcher of other systems is python3 here).
    static const std::array<EnvironmentSpec, 4> specs = {{
        {"QUARN_FUNASR_PYTHON", ".venv-funasr", "funasr-venv", {"python", "python3"}, true},
        {"QUARN_SHERPA_PYTHON", ".venv-sherpa", "sherpa-venv", {"python", "python3"}, true},
        {"QUARN_MLX_PYTHON", ".venv-mlx", "mlx-venv", {"python3"}, false},
        {"QUARN_WHISPERX_PYTHON", ".venv-whisperx", "whisperx-venv", {"python3.12", "python3.11", "python3.13", "python3"},
         true},
    }};
    return specs[static_cast<std::size_t>(environment)];
}

std::mutex& lock_of(Environment environment) {
    static std::array<std::mutex, 4> locks;
    return locks[static_cast<std::size_t>(environment)];
}

fs::path interpreter_in(const fs::path& venv) { return venv / "bin" / "python"; }

std::string path_text(const fs::path& path) { return core::to_utf8_lossy(path.native()); }

bool file_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> override_value(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value) return std::nullopt;
    std::string text(value);
    if (core::first_invalid_utf8(text)) return std::nullopt;
    return text;
}

platform::ChildCommand command_of(std::string program, std::vector<std::string> args) {
    platform::ChildCommand command;
    command.program = std::move(program);
    command.args = std::move(args);
    return command;
}

// Probes show nothing; installs and venv creations show their progress on the host's streams.
platform::ChildRunOptions run_options(platform::OutputHandling::Mode mode, milliseconds limit) {
    platform::ChildRunOptions options;
    options.out.mode = mode;
    options.err.mode = mode;
    options.timeout = limit;
    return options;
}

constexpr auto kQuiet = platform::OutputHandling::Mode::discard;
constexpr auto kVisible = platform::OutputHandling::Mode::inherit;

// A child's outcome as the environment steps read it: could not start (the text), or ended
// (true on exit code 0; a child ended by a time limit counts as failed).
Result<bool> run_step(platform::ChildCommand command, const platform::ChildRunOptions& options) {
    auto run = TRY(platform::run_child(command, options));
    return run.ended == platform::ChildEnd::exited && run.exit.success();
}

struct ImportProbe {
    const char* import_line;
    bool offline_hub;  // HF_HUB_OFFLINE=1, so an import never reaches the model hub
    const char* cannot_start;
};

// True when the interpreter imports the packages.
Result<bool> probe_imports(const std::string& python, const ImportProbe& probe) {
    auto command = command_of(python, {"-c", probe.import_line});
    if (probe.offline_hub) command.env["HF_HUB_OFFLINE"] = "1";
    auto imported = run_step(std::move(command), run_options(kQuiet, kProbeLimit));
    if (!imported) return fail(fmt::format(fmt::runtime(probe.cannot_start), imported.error()));
    return *imported;
}

struct PipInstall {
    std::vector<std::string> packages;
    const char* cannot_start;  // with the system's text
    const char* failed;
};

// pip_program empty: the interpreter with "-m pip".
Result<void> pip_install(const std::string& python, const std::string& pip_program, const PipInstall& install) {
    platform::ChildCommand command;
    if (pip_program.empty()) {
        command.program = python;
        command.args = {"-m", "pip"};
    } else {
        command.program = pip_program;
    }
    command.args.insert(command.args.end(), {"install", "--quiet", "--disable-pip-version-check"});
    command.args.insert(command.args.end(), install.packages.begin(), install.packages.end());
    auto installed = run_step(std::move(command), run_options(kVisible, kPipLimit));
    if (!installed) return fail(fmt::format(fmt::runtime(install.cannot_start), installed.error()));
    if (!*installed) return fail(install.failed);
    return {};
}

// The first system interpreter that answers --version with success (or the first candidate
// without a trial run).
std::optional<std::string> choose_system_interpreter(const EnvironmentSpec& spec) {
    for (std::string_view candidate : spec.system_interpreters) {
        if (!spec.trial_run) return std::string(candidate);
        auto command = command_of(std::string(candidate), {"--version"});
        auto answered = run_step(std::move(command), run_options(kQuiet, kVersionLimit));
        if (answered && *answered) return std::string(candidate);
    }
    return std::nullopt;
}

struct CreationTexts {
    std::string no_interpreter;
    std::string cannot_start;  // with the system's text
    std::string failed;
};

CreationTexts creation_texts(Environment environment, std::string_view name) {
    switch (environment) {
        case Environment::mlx:
            return {"", "无法创建 MLX 虚拟环境（python3 不可用）：{}", "创建 MLX 虚拟环境失败"};
        case Environment::whisperx:
            return {"未找到可用的 python3 解释器（whisperx 需要 3.10–3.13）", "无法创建 WhisperX 虚拟环境：{}",
                    "创建 WhisperX 虚拟环境失败"};
        case Environment::funasr:
        case Environment::sherpa: break;
    }
    return {"未找到可用的 python3 解释器", fmt::format("无法创建 {} 虚拟环境：{{}}", name),
            fmt::format("创建 {} 虚拟环境失败", name)};
}

void log_creation(Environment environment, std::string_view name, std::string_view python, const fs::path& venv) {
    switch (environment) {
        case Environment::mlx: logging::info("", "[stt] 创建 MLX 虚拟环境：{}", path_text(venv)); return;
        case Environment::whisperx:
            logging::info("", "[stt] 创建 WhisperX 虚拟环境（{}）：{}", python, path_text(venv));
            return;
        case Environment::funasr:
        case Environment::sherpa: break;
    }
    logging::info("", "[stt] 创建 {} 虚拟环境（{}）：{}", name, python, path_text(venv));
}

// The packages installed with the environment's own bin/pip right after it is created.
std::optional<PipInstall> install_after_creation(Environment environment) {
    switch (environment) {
        case Environment::mlx:
            return PipInstall{{"mlx-whisper", "imageio-ffmpeg"},
                              "安装 mlx-whisper 失败：{}",
                              "安装 mlx-whisper 失败（请检查网络，或手动安装到 .venv-mlx）"};
        case Environment::whisperx:
            return PipInstall{{"whisperx", "imageio-ffmpeg"},
                              "安装 whisperx 失败：{}",
                              "安装 whisperx 失败（请检查网络，或手动安装到 .venv-whisperx）"};
        case Environment::funasr:
        case Environment::sherpa: break;
    }
    return std::nullopt;
}

Result<std::string> create_venv(Environment environment, const fs::path& venv) {
    const auto& spec = spec_of(environment);
    auto texts = creation_texts(environment, spec.data_folder);
    auto python = choose_system_interpreter(spec);
    if (!python) return fail(texts.no_interpreter);
    log_creation(environment, spec.data_folder, *python, venv);

    std::error_code error;
    fs::create_directories(venv, error);
    if (error) return fail(os_error_text(error));

    auto command = command_of(*python, {"-m", "venv", path_text(venv)});
    auto created = run_step(std::move(command), run_options(kVisible, kVenvLimit));
    if (!created) return fail(fmt::format(fmt::runtime(texts.cannot_start), created.error()));
    if (!*created) return fail(texts.failed);

    std::string interpreter = path_text(interpreter_in(venv));
    if (auto install = install_after_creation(environment))
        TRY(pip_install(interpreter, path_text(venv / "bin" / "pip"), *install));
    return interpreter;
}

// The lookup of find_or_create_venv, for callers that hold the environment's lock already.
Result<std::string> locate_or_create(const platform::Paths& paths, Environment environment) {
    const auto& spec = spec_of(environment);
    if (auto value = override_value(spec.override_variable)) return *value;
    fs::path dev = interpreter_in(fs::path(QUARN_PYTHON_DEV_ROOT) / spec.dev_folder);
    if (file_exists(dev)) return path_text(dev);
    fs::path data = TRY(local_store::ensure_app_data_dir(paths));
    fs::path venv = data / spec.data_folder;
    if (file_exists(interpreter_in(venv))) return path_text(interpreter_in(venv));
    return create_venv(environment, venv);
}

const ImportProbe kFunasrProbe{"import funasr, torch, modelscope", false, "无法运行 FunASR Python：{}"};
const ImportProbe kSherpaProbe{"import sherpa_onnx, imageio_ffmpeg", false, "无法运行声纹 Python：{}"};
const ImportProbe kMossProbe{"import mlx_lm, tokenizers, soundfile, imageio_ffmpeg", true, "无法运行 MLX Python：{}"};
const ImportProbe kQwen3Probe{"import mlx_qwen3_asr", true, "无法运行 MLX Python：{}"};

// The file "pip" in the interpreter's folder, or the bare name when the path has none.
std::string pip_beside(const std::string& python) {
    fs::path folder = fs::path(python).parent_path();
    return folder.empty() ? std::string("pip") : path_text(folder / "pip");
}

}  // namespace

Result<std::string> ready_funasr_python(const platform::Paths& paths) {
    std::lock_guard lock(lock_of(Environment::funasr));
    std::string python = TRY(locate_or_create(paths, Environment::funasr));
    if (TRY(probe_imports(python, kFunasrProbe))) return python;
    logging::info("", "[stt] 首次使用 FunASR 引擎，安装 CPU 版 torch…");
    TRY(pip_install(python, "",
                    {{"torch", "torchaudio", "--index-url", QUARN_PYTORCH_CPU_INDEX},
                     "安装 torch 失败：{}",
                     "安装 CPU 版 torch 失败，请检查网络后重试"}));
    logging::info("", "[stt] 安装 FunASR 依赖…");
    TRY(pip_install(python, "",
                    {{"funasr", "modelscope", "librosa", "soundfile"},
                     "安装 FunASR 依赖失败：{}",
                     "安装 FunASR 依赖失败，请检查网络后重试"}));
    return python;
}

Result<std::string> find_or_create_venv(const platform::Paths& paths, Environment environment) {
    std::lock_guard lock(lock_of(environment));
    return locate_or_create(paths, environment);
}

Result<std::string> ensure_sherpa_python(const platform::Paths& paths) {
    std::lock_guard lock(lock_of(Environment::sherpa));
    std::string python = TRY(locate_or_create(paths, Environment::sherpa));
    if (TRY(probe_imports(python, kSherpaProbe))) return python;
    logging::info("", "[stt] 首次使用声纹引擎，安装 sherpa-onnx 依赖…");
    TRY(pip_install(python, "",
                    {{"sherpa-onnx", "imageio-ffmpeg"},
                     "安装 sherpa-onnx 失败：{}",
                     "安装 sherpa-onnx 失败（请检查网络，或手动安装到声纹虚拟环境）"}));
    return python;
}

Result<std::string> ensure_mlx_python(const platform::Paths& paths) {
    return find_or_create_venv(paths, Environment::mlx);
}

Result<std::string> ensure_whisperx_python(const platform::Paths& paths) {
    return find_or_create_venv(paths, Environment::whisperx);
}

Result<void> ensure_moss_dependencies(const std::string& python) {
    std::lock_guard lock(lock_of(Environment::mlx));
    if (TRY(probe_imports(python, kMossProbe))) return {};
    logging::info("", "[stt] 首次使用 MOSS 引擎，安装 mlx-lm/tokenizers/soundfile 依赖…");
    return pip_install(python, "",
                       {{"mlx-lm", "tokenizers", "soundfile", "imageio-ffmpeg"},
                        "安装 MOSS 转写依赖失败：{}",
                        "安装 MOSS 转写依赖失败（请检查网络，或手动安装到 MLX 虚拟环境）"});
}

Result<void> ensure_qwen3_dependencies(const std::string& python) {
    std::lock_guard lock(lock_of(Environment::mlx));
    if (TRY(probe_imports(python, kQwen3Probe))) return {};
    logging::info("", "[stt] 首次使用 Qwen3 引擎，安装 mlx-qwen3-asr 依赖…");
    return pip_install(python, pip_beside(python),
                       {{"mlx-qwen3-asr", "imageio-ffmpeg", "modelscope"},
                        "安装 mlx-qwen3-asr 失败：{}",
                        "安装 mlx-qwen3-asr 失败（请检查网络，或手动安装到 MLX 虚拟环境）"});
}

}  // namespace quarn::python_bridge
