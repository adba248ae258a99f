#pragma once
// Python for the offline engines: each engine's virtual environment (found, or created from a
// system interpreter, its packages installed with pip when they cannot be imported), the bridge
// scripts that run inside them (checked against the digests recorded at build time before they
// run), the runner that starts a script and hands back its standard output, and the reader of the
// JSON line that a script prints last.
//
// Every routine blocks its caller until the children it starts have ended: run it on the
// runtime's blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::python_bridge {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The engines' environments, each a folder of its own in the data folder.
enum class Environment { funasr, sherpa, mlx, whisperx };

// The environment's interpreter: the override variable (QUARN_FUNASR_PYTHON, ...) as it stands, the
// source tree's development environment, the data folder's environment, else a new environment
// made with `python3 -m venv` (mlx and whisperx then install their packages). Nothing is probed.
Result<std::string> find_or_create_venv(const platform::Paths& paths, Environment environment);
// The speaker-embedding environment with sherpa-onnx importable (installed when it is not).
Result<std::string> ensure_sherpa_python(const platform::Paths& paths);
Result<std::string> ensure_mlx_python(const platform::Paths& paths);
Result<std::string> ensure_whisperx_python(const platform::Paths& paths);
// The MOSS and Qwen3 packages in the MLX interpreter, installed when they cannot be imported.
Result<void> ensure_moss_dependencies(const std::string& python);
Result<void> ensure_qwen3_dependencies(const std::string& python);

// How a script run may end early: a cancellation ends the child's whole process group, and so
// does the time limit when one is given.
struct RunControl {
    std::stop_token stop{};
    std::optional<std::chrono::milliseconds> time_limit{};
};

// Makes the FunASR environment ready, then runs args (the script first) in it with
// MODELSCOPE_CACHE set to model_cache; the answer is the script's standard output.
Result<std::string> run_funasr_script(const platform::Paths& paths, const std::vector<std::string>& args,
                                      const fs::path& model_cache, const RunControl& control = {});
// Runs args (the script first) with the interpreter, MODELSCOPE_CACHE and HF_HOME set to cache;
// the answer is the script's standard output. Failures are logged with the tail of standard error.
Result<std::string> run_python_bridge(const std::string& python, const std::vector<std::string>& args,
                                      const fs::path& cache, const RunControl& control = {});

// ---- Bridge scripts ----

// A file path handed to a script as a positional argument: made absolute, so that a name such as
// "-h" or "--model" is never read as an option.
std::string path_argument(std::string_view path);

enum class BridgeScript { funasr, mlx, whisperx, qwen3, moss, sherpa_voiceprint };

// "funasr_transcribe.py", ..., "sherpa_voiceprint.py".
std::string_view bridge_script_name(BridgeScript script);
// The source tree's resources/ copy when it exists, else the installed resources folder's; either
// must match the digest recorded at build time, with the helper module beside it, or nothing runs.
Result<fs::path> bridge_script_path(BridgeScript script);
// Checks the script in folder, and the helper module beside it, against the recorded digests.
Result<fs::path> verified_bridge_script(const fs::path& folder, BridgeScript script);

// The last non-empty line of a script's standard output that begins with "{" or "[", parsed.
// "FunASR did not return JSON output" when there is none (for every script).
Result<Json> parse_json_output_line(std::string_view output);

}  // namespace quarn::python_bridge
