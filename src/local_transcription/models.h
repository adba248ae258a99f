#pragma once
// The model catalogue: the eleven offline models the application can install, where each one's
// folder is, whether it is installed (decided from the disk every time), the status list of the
// front end and deleting a model.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::platform {
class Paths;
}
namespace quarn::shell {
struct AppState;
}

namespace quarn::local_transcription {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct ModelFileSpec {
    std::string name;  // file name inside the model folder
    std::string url;
    std::string sha256;  // 64 lower-case hexadecimal characters
    std::uint64_t size_bytes = 0;
};

struct ModelSpec {
    std::string provider;  // engine key, or "sherpa" for the speaker-embedding model
    std::string model_id;
    std::string label;
    std::string url;     // the single file's address; empty for other models
    std::string sha256;  // empty when url is
    std::vector<ModelFileSpec> files;  // the files of a model made of several
    // Exact download size of a file model; expected folder size of a script-installed one.
    std::uint64_t size_bytes = 0;
};

// In status-list order.
const std::vector<ModelSpec>& model_catalogue();
// Exact, case-sensitive match; "未知的 STT 模型：{provider}/{model id}" otherwise.
Result<const ModelSpec*> model_catalogue_lookup(std::string_view provider, std::string_view model_id);

// <data>/local-asr-models/<provider>/<model id> (funasr: <data>/local-asr-models/funasr), created.
// Names that could leave the models folder are refused.
Result<fs::path> local_model_dir(const platform::Paths& paths, std::string_view provider, std::string_view model_id);
Result<fs::path> funasr_model_dir(const platform::Paths& paths);
// The file of a single-file model (whisper, the speaker model); none for the others.
std::optional<std::string> model_file_name(std::string_view provider, std::string_view model_id);
// What to fetch for an entry: its files, or its single file, or nothing (script-installed).
std::vector<ModelFileSpec> model_download_files(const ModelSpec& spec);

bool is_model_installed(const platform::Paths& paths, std::string_view provider, std::string_view model_id);
// {"models": [{id, label, modelDir, provider, sizeBytes, status}...]} in catalogue order; creates
// the model folders it names.
Json model_status_list(const platform::Paths& paths);
// The answer of local_stt_setup_status: {whisperCliPath, ffmpegPath, ffprobePath} (each the program
// the engines would run, null when none is found), runtimeDir (the folder searched before PATH)
// and modelsDir.
Json setup_status(const platform::Paths& paths);
// Removes a catalogue model's folder unless a model download runs; answers the status list.
Result<Json> delete_local_model(const platform::Paths& paths, const shell::AppState& state, std::string_view provider,
                                std::string_view model_id);
// Removes the folder with everything in it when it exists.
Result<void> remove_dir_if_present(const fs::path& folder);

}  // namespace quarn::local_transcription
