// Where an edit's audio comes from and where its result goes: sources named by path or by record
// id, output files in the audio-edits media folder, durations from ffprobe, and the result stored
// as a new transcription record or in place of a record's audio.

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "audio_editor/audio_editor.h"
#include "core/random.h"
#include "core/text.h"
#include "local_transcription/local_transcription.h"
#include "storage/storage.h"
#include "store/store.h"
#include "stt/stt.h"

namespace quarn::audio_editor {
namespace {

using local_transcription::kTranscriptionsCollection;

constexpr std::string_view kRecordPrefix = "local:";
constexpr std::string_view kNoRecord = "找不到指定的本地音频记录";
constexpr std::string_view kNoSourcePath = "本地音频记录缺少源文件路径";
constexpr std::string_view kReplaceNeedsRecord = "覆盖原音频仅支持本地录音";
constexpr std::string_view kSameFile = "输出文件与源文件相同";
constexpr std::string_view kOutputExtension = ".m4a";

// The canonical path of an existing file; the system's text when there is none.
Result<fs::path> canonical_file(std::string_view text) {
    // A NUL would end the name early for the system: another file than the one named.
    if (text.find('\0') != std::string_view::npos) return fail(os_error_text(EINVAL));
    std::error_code error;
    fs::path resolved = fs::canonical(fs::path(text), error);
    if (error) return fail(os_error_text(error));
    return resolved;
}

// The path as record text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) { return core::to_utf8_lossy(path.native()); }

std::string uuid_hex() {
    std::string hex = core::new_uuid_v4();
    std::erase(hex, '-');
    return hex;
}

// The base of an output's name from the caller's outName, when it is a plain name.
std::optional<std::string> usable_base(const std::optional<std::string>& out_name) {
    if (!out_name) return std::nullopt;
    std::string_view name = core::trim_white_space(*out_name);
    if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return std::nullopt;
    while (name.ends_with(kOutputExtension)) name.remove_suffix(kOutputExtension.size());
    return std::string(name);
}

}  // namespace

Result<fs::path> resolve_source(const platform::Paths& paths, std::string_view source) {
    if (!source.starts_with(kRecordPrefix)) return canonical_file(source);
    std::optional<local_store::Json> record = TRY(local_store::find_record(paths, kTranscriptionsCollection, source));
    if (!record) return fail(std::string(kNoRecord));
    auto source_path = record->find("sourcePath");
    if (source_path == record->end() || !source_path->is_string()) return fail(std::string(kNoSourcePath));
    return canonical_file(source_path->get_ref<const std::string&>());
}

Result<fs::path> edits_dir(const platform::Paths& paths) {
    fs::path folder = TRY(storage::media_dir(paths, storage::MediaKind::AudioEdits));
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return fail(os_error_text(error));
    return folder;
}

Result<fs::path> output_path(const platform::Paths& paths, const std::optional<std::string>& out_name,
                             std::string_view suffix) {
    const std::string base = usable_base(out_name).value_or("audio-edit-" + std::string(suffix));
    fs::path folder = TRY(edits_dir(paths));
    return folder / (base + "-" + uuid_hex() + std::string(kOutputExtension));
}

std::optional<std::uint64_t> probe_duration_ms(const platform::Paths& paths, const fs::path& file) {
    auto seconds = stt::probe_media_seconds(paths, file.string());
    if (!seconds) return std::nullopt;
    const double ms = *seconds * 1000.0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    if (std::isnan(ms) || ms <= 0) return 0;
    if (ms >= static_cast<double>(kMax)) return kMax;
    return static_cast<std::uint64_t>(ms);
}

Result<Json> save_as_new_record(const platform::Paths& paths, const fs::path& output,
                                std::optional<std::uint64_t> duration_ms) {
    const std::string now = local_store::now_timestamp();
    std::string title = "audio-edit.m4a";
    if (auto name = output.filename().native(); !name.empty() && !core::first_invalid_utf8(name)) title = name;
    Json record;
    record["id"] = std::string(kRecordPrefix) + core::new_uuid_v4();
    record["title"] = title;
    record["sourcePath"] = path_text(output);
    record["createdAt"] = now;
    record["updatedAt"] = now;
    record["transcriptText"] = "";
    record["status"] = "completed";
    record["progressPhase"] = "completed";
    record["engine"] = "funasr";
    record["modelId"] = "funasr-paraformer";
    record["segments"] = Json::array();
    record["durationMs"] = duration_ms ? Json(*duration_ms) : Json(nullptr);
    TRY(local_store::upsert_record(paths, kTranscriptionsCollection, record));
    return record;
}

Result<void> check_replace_source(std::string_view source) {
    if (!source.starts_with(kRecordPrefix)) return fail(std::string(kReplaceNeedsRecord));
    return {};
}

Result<Json> replace_source_audio(const platform::Paths& paths, std::string_view source, const fs::path& output,
                                  std::optional<std::uint64_t> duration_ms) {
    TRY(check_replace_source(source));
    const std::string new_path = path_text(output);
    std::optional<std::string> old_path;
    auto updated = TRY(local_store::update_record(paths, kTranscriptionsCollection, source, [&](local_store::Json& record) -> Result<void> {
        auto previous = record.find("sourcePath");
        old_path = previous != record.end() && previous->is_string() ? std::optional(previous->get<std::string>())
                                                                      : std::nullopt;
        if (old_path == new_path) return fail(std::string(kSameFile));
        if (!record.is_object()) return {};
        record["sourcePath"] = new_path;
        record["updatedAt"] = local_store::now_timestamp();
        if (duration_ms) record["durationMs"] = *duration_ms;
        return {};
    }));
    if (!updated) return fail(std::string(kNoRecord));
    // Only audio that Quarn made itself goes: a file the user keeps elsewhere stays where it is.
    if (old_path && storage::inside_media_folders(paths, *old_path)) {
        std::error_code ignored;
        fs::path resolved = fs::canonical(fs::path(*old_path), ignored);
        if (!ignored) fs::remove(resolved, ignored);
    }
    return Json(std::move(*updated));
}

}  // namespace quarn::audio_editor
