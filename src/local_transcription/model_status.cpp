// Model folders on disk: whether a model is installed, the status list and deleting a model.
// Nothing is cached; every question reads the disk.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "local_transcription/models.h"
#include "shell/startup.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::local_transcription {
namespace {

constexpr std::string_view kModelsFolder = "local-asr-models";

// The front end names the folder; a name that is not one plain folder name could leave it.
bool is_plain_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

Result<fs::path> created(fs::path folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error));
    return folder;
}

Result<fs::path> models_root(const platform::Paths& paths) {
    return TRY(local_store::ensure_app_data_dir(paths)) / kModelsFolder;
}

// The program a sidecar engine runs; a model of that engine is usable only once it is found.
std::optional<std::string_view> engine_program(std::string_view provider) {
    if (provider == "whisper" || provider == "vibeasr") return provider;
    return std::nullopt;
}

bool entry_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

}  // namespace

Result<fs::path> funasr_model_dir(const platform::Paths& paths) { return created(TRY(models_root(paths)) / "funasr"); }

Result<fs::path> local_model_dir(const platform::Paths& paths, std::string_view provider, std::string_view model_id) {
    if (provider == "funasr") return funasr_model_dir(paths);
    for (std::string_view name : {provider, model_id})
        if (!is_plain_folder_name(name)) return fail(fmt::format("Invalid model folder name: {}", name));
    return created(TRY(models_root(paths)) / provider / model_id);
}

bool is_model_installed(const platform::Paths& paths, std::string_view provider, std::string_view model_id) {
    auto spec = model_catalogue_lookup(provider, model_id);
    if (!spec) return false;
    auto dir = local_model_dir(paths, provider, model_id);
    if (!dir) return false;
    auto files = model_download_files(**spec);
    if (files.empty()) {
        if (!entry_exists(*dir / ".ready")) return false;
    } else {
        for (const ModelFileSpec& file : files)
            if (!entry_exists(*dir / file.name)) return false;
    }
    // On this platform the engine needs its own program (runtime folder, then PATH), not every file
    // of the runtime archive.
    if (auto program = engine_program(provider)) return stt::resolve_sidecar(paths, *program).has_value();
    if (provider == "whisperx") return stt::runtime_ready(stt::runtime_dir(paths, stt::runtime_version_tag()));
    return true;
}

Json model_status_list(const platform::Paths& paths) {
    Json models = Json::array();
    for (const ModelSpec& spec : model_catalogue()) {
        std::uint64_t size = spec.size_bytes;
        if (!spec.files.empty()) {
            size = 0;
            for (const ModelFileSpec& file : spec.files) size += file.size_bytes;
        }
        bool installed = is_model_installed(paths, spec.provider, spec.model_id);
        auto dir = local_model_dir(paths, spec.provider, spec.model_id);
        models.push_back({{"id", spec.model_id},
                          {"label", spec.label},
                          {"modelDir", dir ? core::to_utf8_lossy(dir->native()) : std::string()},
                          {"provider", spec.provider},
                          {"sizeBytes", size},
                          {"status", installed ? "installed" : "not_installed"}});
    }
    return {{"models", std::move(models)}};
}

Result<Json> delete_local_model(const platform::Paths& paths, const shell::AppState& state, std::string_view provider,
                                std::string_view model_id) {
    if (state.model_download) return fail("Cannot delete while a model is downloading");
    // Only catalogue models are deleted, so the front end's texts never name another folder.
    TRY(model_catalogue_lookup(provider, model_id));
    fs::path dir = TRY(local_model_dir(paths, provider, model_id));
    TRY(remove_dir_if_present(dir));
    return model_status_list(paths);
}

Result<void> remove_dir_if_present(const fs::path& folder) {
    std::error_code error;
    if (!entry_exists(folder)) return {};
    fs::remove_all(folder, error);
    if (error) return fail(os_error_text(error));
    return {};
}

}  // namespace quarn::local_transcription
