#pragma once
// Inspiration notes: short notes with a text, tags, at most one voice memo and any number of
// images, kept in `local-inspirations`, with their media in one folder per note. Staged images,
// media addresses, memo transcription and the memo capture from the default microphone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::inspiration {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr std::string_view kCollection = "local-inspirations";
inline constexpr std::string_view kIdPrefix = "inspiration:";
// A staged image above this size is refused ("Image is larger than 32 MB").
inline constexpr std::size_t kMaxImageBytes = 32u << 20;

// ---- Ids and folders ----

// The media folder name of an id: the id without "inspiration:".
std::string_view folder_name(std::string_view id);
// Whether an id may name a media folder: its folder name is 1 to 128 bytes of ASCII letters,
// digits, "-", "." and "_", and not "." or "..". Other ids never reach the file system.
bool usable_id(std::string_view id);
// A media file name (1 to 128 of the same characters, not "." or "..").
bool usable_file_name(std::string_view name);
// The note's media folder (not created); "Invalid inspiration id" for an id that is not usable.
Result<fs::path> media_dir(const platform::Paths& paths, std::string_view id);

// ---- Records ----

// What other modules learn of a change: the cloud queue follows saves and deletes. Each hook may
// refuse, and its text is then the change's answer (the record stays written).
struct ChangeHooks {
    std::function<Result<void>(const platform::Paths& paths, const Json& record)> saved;
    std::function<Result<void>(const platform::Paths& paths, std::string_view id)> deleted;
};
// The hooks that saves and deletes call from now on (none: nothing is told).
void set_change_hooks(ChangeHooks hooks);

Result<std::vector<Json>> list_inspirations(const platform::Paths& paths);
Result<std::string> list_inspirations_text(const platform::Paths& paths);
// Creates or updates a note from the front end's input; the record as stored.
Result<Json> save_inspiration(const platform::Paths& paths, const Json& input);
Result<void> delete_inspiration(const platform::Paths& paths, std::string_view id);

// ---- Image staging and addresses ----

struct StagedImage {
    std::string path;
    std::string url;
    Json to_json() const;
};
// "jpg", "png", "gif", "webp", "bmp", "heic" or "img" from the leading bytes.
std::string image_extension_from_magic(std::string_view bytes);
// The lower-cased extension of a path when it is usable as one, else none.
std::optional<std::string> usable_extension(const fs::path& path);
Result<StagedImage> stage_image_bytes(const platform::Paths& paths, std::string_view bytes, std::string_view source,
                                      std::string_view extension);
Result<StagedImage> stage_image_from_path(const platform::Paths& paths, const fs::path& file);
// "local-media://localhost/<id>" / ".../<id>/<file>" with every byte but letters and digits
// encoded; none when no note has the id.
Result<std::optional<std::string>> audio_url(const platform::Paths& paths, std::string_view id);
Result<std::optional<std::string>> image_url(const platform::Paths& paths, std::string_view id, std::string_view file);

// ---- Memo transcription ----

// Checks the memo, marks the note "pending" and transcribes on the calling thread; the note as
// the transcript left it, or the failure's text.
Result<Json> transcribe_inspiration(const platform::Paths& paths, std::string_view id);

}  // namespace quarn::inspiration
