// Voice embeddings of transcript stretches: the segment file, one run of the speaker-embedding
// bridge script in the sherpa environment inside a run folder of its own, and its answer.

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "local_transcription/models.h"
#include "local_transcription/voiceprints.h"
#include "python_bridge/python_bridge.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::local_transcription {
namespace {

// Catalogue key of the speaker-embedding model. With it, local_model_dir and model_file_name give
// the model's folder and its single file.
constexpr std::string_view kSpeakerProvider = "sherpa";
constexpr std::string_view kSpeakerModelId = "3dspeaker-campplus";

std::string path_text(const fs::path& path) { return core::to_utf8_lossy(path.native()); }

}  // namespace

// Joins the catalogue folder of the speaker model with its file name. local_model_dir creates that
// folder if it is missing.
Result<fs::path> voiceprint_model_file(const platform::Paths& paths) {
    fs::path folder = TRY(local_model_dir(paths, kSpeakerProvider, kSpeakerModelId));
    return folder / model_file_name(kSpeakerProvider, kSpeakerModelId).value_or("");
}

// Installed means some entry exists at the model file path. symlink_status also counts a link
// whose target is gone, and a status error counts as not installed.
Result<bool> voiceprint_model_installed(const platform::Paths& paths) {
    fs::path file = TRY(voiceprint_model_file(paths));
    std::error_code error;
    return fs::exists(fs::symlink_status(file, error));
}

// Both keys are always present. backend holds the backend name only when the model file is there,
// and is null otherwise.
Result<Json> voiceprint_backend_status(const platform::Paths& paths) {
    bool installed = TRY(voiceprint_model_installed(paths));
    return Json{{"backend", installed ? Json(kVoiceprintBackend) : Json(nullptr)}, {"modelInstalled", installed}};
}

// Keeps only endMs, id and startMs of each reference, in input order. A missing key, or a
// reference that is not an object, gives null values, so the script still gets one entry for each
// reference.
std::string segments_file_text(const std::vector<Json>& references) {
    Json array = Json::array();
    for (const Json& reference : references) {
        auto member = [&](const char* key) {
            return reference.is_object() && reference.contains(key) ? reference[key] : Json(nullptr);
        };
        array.push_back(Json{{"endMs", member("endMs")}, {"id", member("id")}, {"startMs", member("startMs")}});
    }
    // Compact output. Invalid UTF-8 in any string is replaced rather than thrown on, so building
    // the file text cannot fail on unusual text.
    return array.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Items that are not numbers are skipped, not treated as errors. For example, [0.5, "x", 2] gives
// {0.5, 2}. Input that is not an array gives an empty vector.
std::vector<double> numeric_items(const Json& array) {
    std::vector<double> numbers;
    if (!array.is_array()) return numbers;
    numbers.reserve(array.size());
    for (const Json& item : array)
        if (item.is_number()) numbers.push_back(item.get<double>());
    return numbers;
}

// A line that cannot be parsed is an error. A well-formed answer without an embeddings array gives
// an empty map. Elements without a string id, or without any numeric item, are skipped. When an id
// repeats, the later vector replaces the earlier one.
Result<SegmentEmbeddings> parse_speaker_embeddings(std::string_view output) {
    Json answer = TRY(python_bridge::parse_json_output_line(output));
    SegmentEmbeddings embeddings;
    if (!answer.is_object() || !answer.contains("embeddings") || !answer["embeddings"].is_array()) return embeddings;
    for (const Json& element : answer["embeddings"]) {
        if (!element.is_object() || !element.contains("id") || !element["id"].is_string()) continue;
        if (!element.contains("embedding") || !element["embedding"].is_array()) continue;
        auto vector = numeric_items(element["embedding"]);
        if (vector.empty()) continue;
        embeddings[element["id"].get<std::string>()] = std::move(vector);
    }
    return embeddings;
}

Result<SegmentEmbeddings> extract_speaker_embeddings(const platform::Paths& paths, const std::string& audio_path,
                                                     const std::vector<Json>& references, std::stop_token stop) {
    // An empty reference list returns an empty map at once: no run folder is made and no script is
    // started.
    if (references.empty()) return SegmentEmbeddings{};
    // The guard holds the run folder for the rest of this call. The segment file is written inside
    // it, so each run gets a file of its own.
    stt::RunDirGuard run_folder(TRY(stt::create_run_dir()));
    fs::path segments_file = run_folder.path() / "segments.json";
    if (auto written = local_store::write_atomic(segments_file, segments_file_text(references)); !written)
        return fail(fmt::format("无法写入声纹分段文件：{}", written.error()));
    fs::path script = TRY(python_bridge::bridge_script_path(python_bridge::BridgeScript::sherpa_voiceprint));
    fs::path model_file = TRY(voiceprint_model_file(paths));
    std::vector<std::string> args = {path_text(script), python_bridge::path_argument(audio_path), "--model", path_text(model_file),
                                     "--segments-json-file", path_text(segments_file)};
    std::string python = TRY(python_bridge::ensure_sherpa_python(paths));
    fs::path model_dir = TRY(local_model_dir(paths, kSpeakerProvider, kSpeakerModelId));
    // Decoding and embedding take a share of the audio's length; a script that hangs is ended.
    auto time_limit = stt::child_time_limit(stt::probe_media_duration_ms(paths, audio_path, stop));
    std::string output =
        TRY(python_bridge::run_python_bridge(python, args, model_dir, {.stop = std::move(stop), .time_limit = time_limit}));
    return parse_speaker_embeddings(output);
}

// Both members hand the stored paths to the free functions in this file.
Result<bool> SherpaSpeakerEmbedder::model_installed() const { return voiceprint_model_installed(m_paths); }

Result<SegmentEmbeddings> SherpaSpeakerEmbedder::embed(const std::string& audio_path, const std::vector<Json>& references,
                                                      std::stop_token stop) const {
    return extract_speaker_embeddings(m_paths, audio_path, references, std::move(stop));
}

}  // namespace quarn::local_transcription
