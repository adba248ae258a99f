// What offline transcription on this machine still lacks, for the window's setup guide: the
// programs the engines run and where each one was found, and the folders the user fills.

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "local_transcription/models.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::local_transcription {
namespace {

Json path_or_null(const Result<fs::path>& path) {
    return path ? Json(core::to_utf8_lossy(path->native())) : Json(nullptr);
}

}  // namespace

Json setup_status(const platform::Paths& paths) {
    fs::path runtime = stt::runtime_dir(paths, stt::runtime_version_tag());
    auto data = local_store::ensure_app_data_dir(paths);
    return {{"whisperCliPath", path_or_null(stt::resolve_sidecar(paths, "whisper"))},
            {"ffmpegPath", path_or_null(stt::resolve_sidecar(paths, "ffmpeg"))},
            {"ffprobePath", path_or_null(stt::resolve_sidecar(paths, "ffprobe"))},
            {"runtimeDir", core::to_utf8_lossy(runtime.native())},
            {"modelsDir", data ? core::to_utf8_lossy((*data / "local-asr-models").native()) : std::string()}};
}

}  // namespace quarn::local_transcription
