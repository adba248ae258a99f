// A note's memo and images to the service: prepare, PUT, finalize per file, skipping content
// whose digest the account's media index already holds.

#include <fmt/format.h>

#include "core/digest.h"
#include "core/random.h"
#include "core/text.h"
#include "inspiration/inspiration.h"
#include "inspiration_cloud/api_client.h"
#include "inspiration_cloud/sync.h"
#include "store/store.h"

namespace quarn::inspiration_cloud {
namespace {

// Collects (kind, file name) pairs from a record: at most one "audio" pair from audio.file, then
// one "image" pair for each images[] object that has a string file, in array order. Entries of any
// other shape are skipped, and a non-object record gives an empty list.
std::vector<std::pair<std::string, std::string>> record_media(const Json& record) {
    std::vector<std::pair<std::string, std::string>> media;
    if (!record.is_object()) return media;
    if (auto audio = record.find("audio"); audio != record.end() && audio->is_object())
        if (auto file = audio->find("file"); file != audio->end() && file->is_string()) media.emplace_back("audio", *file);
    if (auto images = record.find("images"); images != record.end() && images->is_array())
        for (const Json& image : *images)
            if (image.is_object())
                if (auto file = image.find("file"); file != image.end() && file->is_string()) media.emplace_back("image", *file);
    return media;
}

// True when a media index entry belongs to this note and this file; a missing field reads as null,
// which never equals the id or name.
bool entry_for(const Json& entry, std::string_view id, std::string_view file) {
    return entry.is_object() && entry.value("inspirationId", Json()) == id && entry.value("file", Json()) == file;
}

}  // namespace

// Takes the text after the last dot and lowercases ASCII letters only; a name with no dot uses the
// whole name as the extension. Example: "Clip.M4A" with kind "audio" gives "audio/mp4". An unknown
// audio extension falls back to "audio/wav", and an unknown image extension to
// "application/octet-stream".
std::string media_content_type(std::string_view kind, std::string_view file) {
    const auto dot = file.rfind('.');
    std::string extension(dot == std::string_view::npos ? file : file.substr(dot + 1));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (kind == "audio") {
        if (extension == "mp3") return "audio/mpeg";
        if (extension == "m4a") return "audio/mp4";
        return "audio/wav";
    }
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "webp") return "image/webp";
    return "application/octet-stream";
}

Result<void> upload_media(const platform::Paths& paths, const fs::path& account, CloudApiClient& client,
                          const Json& record) {
    // A non-object record or a non-string id leaves the id empty, and usable_id then decides
    // whether anything is sent.
    const Json id_value = record.is_object() ? record.value("id", Json()) : Json();
    const std::string id = id_value.is_string() ? id_value.get<std::string>() : std::string();
    const auto media = record_media(record);
    if (media.empty()) return {};
    // A note whose id names no folder of its own has no media to send.
    if (!inspiration::usable_id(id)) return {};
    const fs::path folder = TRY(inspiration::media_dir(paths, id));
    // The index is loaded once, edited in memory for each uploaded file and saved only at the end,
    // so an early error return saves none of this call's index edits.
    std::vector<Json> index = load_media_index(account);
    for (const auto& [kind, name] : media) {
        // Names the inspiration module rejects, and names that are not regular files in the note's
        // folder, are skipped without failing the upload.
        if (!inspiration::usable_file_name(name)) continue;
        const fs::path file = folder / name;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        auto bytes = local_store::read_file_if_exists(file);
        // A successful read that finds no file, because it vanished after the check, is reported
        // with the ENOENT text; a read error reports its own text.
        if (!bytes || !*bytes) return fail(fmt::format("read {}: {}", name, bytes ? os_error_text(ENOENT) : bytes.error()));
        const std::string digest = core::sha256_hex(**bytes);
        // Skips the file when the index already holds an active entry for this note and file with
        // the same SHA-256, so unchanged content is not sent again. Changed content gets a new
        // upload.
        const bool known = std::ranges::any_of(index, [&](const Json& entry) {
            return entry_for(entry, id, name) && entry.value("sha256", Json()) == digest && entry.value("state", Json()) == "active";
        });
        if (known) continue;
        Json body = {{"kind", kind},
                     {"file", name},
                     {"content_type", media_content_type(kind, name)},
                     {"size_bytes", (**bytes).size()},
                     {"sha256", digest}};
        // The third field is a new string for each prepare call, built from a fresh UUID and the
        // file name.
        auto prepared = client.send({"POST", fmt::format("/v1/inspirations/{}/media/prepare", core::percent_encode(id)),
                                     fmt::format("media-{}-{}", core::new_uuid_v4(), name), std::move(body)});
        if (!prepared) return fail(describe_error(prepared.error()));
        // Reads a string field from the prepare answer. A missing or non-string field, or a
        // non-object answer, gives an empty string.
        auto text = [&](const char* key) {
            const Json value = prepared->is_object() ? prepared->value(key, Json()) : Json();
            return value.is_string() ? value.get<std::string>() : std::string();
        };
        const std::string media_id = text("mediaId");
        // The bytes are moved into the upload and are not read after this line.
        auto uploaded = client.upload(text("uploadUrl"), text("uploadTicket"), std::move(**bytes));
        if (!uploaded) return fail(describe_error(uploaded.error()));
        auto finalized = client.send({"POST",
                                      fmt::format("/v1/inspirations/{}/media/{}/finalize", core::percent_encode(id),
                                                  core::percent_encode(media_id)),
                                      std::nullopt, Json::object()});
        if (!finalized) return fail(describe_error(finalized.error()));
        // Older entries for this note and file are removed before the new one is added, so the
        // index keeps one entry per pair.
        std::erase_if(index, [&](const Json& entry) { return entry_for(entry, id, name); });
        index.push_back({{"inspirationId", id}, {"file", name}, {"mediaId", media_id}, {"sha256", digest}, {"state", "active"}});
    }
    return save_media_index(account, index);
}

}  // namespace quarn::inspiration_cloud
