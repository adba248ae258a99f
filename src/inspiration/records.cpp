// Saving, listing and deleting notes. Saves and deletes of this process take one lock, so two of
// them never interleave their file moves; the record itself is changed in one serialised update of
// what is stored at that moment, so a transcript written meanwhile is kept.

#include <limits>
#include <mutex>

#include "core/random.h"
#include "core/text.h"
#include "inspiration/inspiration.h"
#include "platform/paths.h"
#include "storage/storage.h"
#include "store/store.h"
#include "vault/vault.h"

namespace quarn::inspiration {
namespace {

// Held from the record lookup through the file moves and the record write of a save or delete. It
// is released before the vault mirror and the hooks run, so a slow hook never holds up the next
// change.
std::mutex g_changes;
std::mutex g_hooks_mutex;
ChangeHooks g_hooks;

// Returns a copy taken under the lock, so a hook runs without the lock held and set_change_hooks
// may replace the hooks meanwhile.
ChangeHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

std::string fs_text(const std::error_code& code) { return os_error_text(code); }

// Only integer JSON numbers that fit an int64 pass. An unsigned 9223372036854775808 (one above the
// int64 maximum) gives none, and so do 3.0, "3" and null.
std::optional<std::int64_t> int64_of(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// nlohmann's empty() is false for every string.
bool text_empty(const Json& text) { return text.get_ref<const std::string&>().empty(); }

// A missing key or a non-string value gives an empty string. So a missing "id" means a new note,
// and text of only white space counts as no text.
std::string trimmed_text(const Json& input, const char* key) {
    auto found = input.find(key);
    if (found == input.end() || !found->is_string()) return {};
    return std::string(core::trim_white_space(found->get_ref<const std::string&>()));
}

struct PendingImage {
    fs::path source;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
};

// The optionals tell "not given" from "given". images_given tells an absent "images" key, which
// leaves the list as stored, from an empty array, which drops every image.
struct SaveInput {
    std::string id;
    std::string text;
    std::optional<Json> tags;
    std::optional<std::string> sensitivity;
    std::optional<bool> ai_context;
    std::optional<std::int64_t> version;
    bool images_given = false;
    std::vector<std::string> kept;
    std::optional<fs::path> pending_audio;
    std::int64_t pending_duration = 0;
    std::vector<PendingImage> pending_images;
};

// Malformed parts are skipped rather than refused. An image entry without a string "file" is
// dropped, a pending image without a non-empty "sourcePath" is dropped, and a duration that is not
// an int64 becomes 0. Tags are taken as any JSON value, unchecked.
SaveInput read_input(const Json& input) {
    SaveInput in;
    in.id = trimmed_text(input, "id");
    in.text = trimmed_text(input, "text");
    if (auto tags = input.find("tags"); tags != input.end()) in.tags = *tags;
    if (auto value = input.find("sensitivity"); value != input.end() && value->is_string() && !text_empty(*value))
        in.sensitivity = value->get<std::string>();
    if (auto value = input.find("aiContextEnabled"); value != input.end() && value->is_boolean())
        in.ai_context = value->get<bool>();
    if (auto value = input.find("version"); value != input.end()) in.version = int64_of(*value);
    if (auto images = input.find("images"); images != input.end() && images->is_array()) {
        in.images_given = true;
        for (const Json& image : *images)
            if (image.is_object() && image.contains("file") && image["file"].is_string())
                in.kept.push_back(image["file"].get<std::string>());
    }
    if (auto audio = input.find("pendingAudioPath"); audio != input.end() && audio->is_string() && !text_empty(*audio))
        in.pending_audio = fs::path(audio->get<std::string>());
    if (auto duration = input.find("pendingAudioDurationMs"); duration != input.end())
        in.pending_duration = int64_of(*duration).value_or(0);
    if (auto pending = input.find("pendingImages"); pending != input.end() && pending->is_array()) {
        for (const Json& image : *pending) {
            if (!image.is_object()) continue;
            auto source = image.find("sourcePath");
            if (source == image.end() || !source->is_string() || text_empty(*source)) continue;
            PendingImage entry{fs::path(source->get<std::string>()), std::nullopt, std::nullopt};
            if (auto width = image.find("width"); width != image.end()) entry.width = int64_of(*width);
            if (auto height = image.find("height"); height != image.end()) entry.height = int64_of(*height);
            in.pending_images.push_back(std::move(entry));
        }
    }
    return in;
}

// Only a finished memo of this program: "audio.wav" in a "capture-..." folder directly inside
// the inspirations media folder.
Result<void> check_memo_path(const platform::Paths& paths, const fs::path& memo) {
    // canonical resolves links and "..", so the checks below compare real locations. A memo or
    // media folder that cannot be resolved, for instance because it does not exist, gets the same
    // refusal text as a path in the wrong place.
    constexpr std::string_view refused = "Voice memo must come from Quarn's own capture folder";
    fs::path media = TRY(storage::media_dir(paths, storage::MediaKind::Inspirations));
    std::error_code ec;
    fs::path real = fs::canonical(memo, ec);
    if (ec) return fail(std::string(refused));
    fs::path real_media = fs::canonical(media, ec);
    if (ec) return fail(std::string(refused));
    // The grandparent must be the media folder itself. So media/capture-x/audio.wav passes, while
    // media/capture-x/sub/audio.wav and media/other/audio.wav fail.
    const std::string capture = real.parent_path().filename().string();
    if (real.filename() != "audio.wav" || real.parent_path().parent_path() != real_media ||
        !capture.starts_with("capture-") || !usable_file_name(capture) || !fs::is_regular_file(real, ec))
        return fail(std::string(refused));
    return {};
}

// A purely lexical test with no link resolution: true when every component of folder starts file's
// components. /a/staging/x.png is inside /a/staging, and /a/staging2/x.png is not. A folder given
// with a trailing separator normalises to an empty last component, which the second case accepts.
bool inside(const fs::path& file, const fs::path& folder) {
    fs::path a = file.lexically_normal(), b = folder.lexically_normal();
    auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return end == b.end() || (std::next(end) == b.end() && end->empty());
}

// "Shot.PNG" gives "png", and "photo" (no extension) gives "img".
std::string image_extension(const fs::path& source) { return usable_extension(source).value_or("img"); }

// Moves the memo into the media folder unless it has one already; the capture folder goes.
Result<void> take_memo(const fs::path& folder, const fs::path& memo) {
    const fs::path target = folder / "audio.wav";
    std::error_code ec;
    // When the folder already holds audio.wav, this returns at once and leaves both the memo and
    // its capture folder untouched.
    if (fs::exists(target, ec)) return {};
    fs::rename(memo, target, ec);
    // rename can fail where a copy works, for instance across volumes. Only a failed copy is
    // reported; a failed removal of the source is not.
    if (ec) {
        fs::copy_file(memo, target, ec);
        if (ec) return fail(fs_text(ec));
        fs::remove(memo, ec);
    }
    const fs::path capture = memo.parent_path();
    // The folder is removed only when its name starts with "capture-", and errors are ignored.
    if (capture.filename().string().starts_with("capture-")) fs::remove_all(capture, ec);
    return {};
}

// The new image list: kept names (as stored, with their sizes), then the pending images under
// the next free names. Files of the folder that left the list go when the list was given.
Result<Json> build_images(const platform::Paths& paths, const fs::path& folder, const Json& stored,
                          const SaveInput& in) {
    Json images = Json::array();
    // stored may be the empty object for a new note, and then every kept name gets a bare entry.
    const Json* before = stored.is_object() && stored.contains("images") && stored["images"].is_array()
                             ? &stored["images"] : nullptr;
    // A kept name that is not a usable file name is dropped without an error. A name found in the
    // old list keeps its whole stored entry, width and height included. Each listed copy of a
    // repeated name is kept.
    for (const std::string& name : in.kept) {
        if (!usable_file_name(name)) continue;
        Json entry = {{"file", name}};
        if (before)
            for (const Json& image : *before)
                if (image.is_object() && image.value("file", Json()) == name) {
                    entry = image;
                    break;
                }
        images.push_back(std::move(entry));
    }
    std::error_code ec;
    if (!in.pending_images.empty()) {
        fs::create_directories(folder, ec);
        if (ec) return fail(fs_text(ec));
        const fs::path staging = TRY(storage::inspiration_staging_dir(paths));
        for (const PendingImage& pending : in.pending_images) {
            const std::string extension = image_extension(pending.source);
            // Numbering starts after the current list. With two kept images, the first pending
            // image tries img-3.<ext>; if that name is listed or already on disk, it tries
            // img-4.<ext>, and so on.
            std::size_t n = images.size() + 1;
            auto taken = [&](const std::string& name) {
                for (const Json& image : images)
                    if (image.value("file", Json()) == name) return true;
                return fs::exists(folder / name, ec);
            };
            std::string name = "img-" + std::to_string(n) + "." + extension;
            // An image file left behind by an earlier list keeps its name; the new one takes the next.
            while (taken(name)) name = "img-" + std::to_string(++n) + "." + extension;
            const fs::path target = folder / name;
            // Files from the staging folder are moved and so consumed. Any other source, such as a
            // file the user picked, is copied and stays where it was.
            if (inside(pending.source, staging)) {
                fs::rename(pending.source, target, ec);
                if (ec) return fail(fs_text(ec));
            } else {
                fs::copy_file(pending.source, target, ec);
                if (ec) return fail(fs_text(ec));
            }
            Json entry = {{"file", name}};
            if (pending.width) entry["width"] = *pending.width;
            if (pending.height) entry["height"] = *pending.height;
            images.push_back(std::move(entry));
        }
    }
    // Pruning happens only when the list was given, and only for files named "img-...", so
    // audio.wav survives. A missing folder ends the loop through ec, and removal errors are
    // ignored.
    if (in.images_given) {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Converted to UTF-8 so the name compares with the stored names.
            const std::string name = core::to_utf8_lossy(it->path().filename().native());
            if (!name.starts_with("img-")) continue;
            bool listed = false;
            for (const Json& image : images) listed = listed || image.value("file", Json()) == name;
            std::error_code ignored;
            if (!listed) fs::remove(it->path(), ignored);
        }
    }
    return images;
}

}  // namespace

// Empty functions in the new hooks mean saves or deletes tell no one.
void set_change_hooks(ChangeHooks new_hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(new_hooks);
}

Result<std::vector<Json>> list_inspirations(const platform::Paths& paths) {
    return local_store::list_records(paths, kCollection);
}

Result<std::string> list_inspirations_text(const platform::Paths& paths) {
    return local_store::list_records_text(paths, kCollection);
}

Result<Json> save_inspiration(const platform::Paths& paths, const Json& input) {
    if (!input.is_object()) return fail("Inspiration must be an object");
    const SaveInput in = read_input(input);
    // The lock is taken only after parsing, and it covers the lookup, so two saves of one id see
    // each other's files.
    std::unique_lock changes(g_changes);

    std::optional<Json> stored;
    // An id that is given but not found creates a note under that id.
    if (!in.id.empty()) stored = TRY(local_store::find_record(paths, kCollection, in.id));
    const std::string id = in.id.empty() ? std::string(kIdPrefix) + core::new_uuid_v4() : in.id;
    // This requirement applies only to new notes: an existing note may be saved with empty text. A
    // kept image name also counts as content.
    if (!stored && !in.pending_audio && in.pending_images.empty() && in.kept.empty() && in.text.empty())
        return fail("Inspiration text, image or audio is required");
    // Checked after the default is chosen. Generated ids ("inspiration:" plus a UUID) always pass.
    if (!usable_id(id)) return fail("Invalid inspiration id");
    if (stored && !stored->is_object()) return fail("Stored record must be an object");
    // The memo is checked before any file is moved, so a refused memo leaves the folder unchanged.
    if (in.pending_audio) TRY(check_memo_path(paths, *in.pending_audio));
    const std::string now = local_store::now_timestamp();

    // The fields this save sets; applied to the record as stored when it is written.
    Json fields = Json::object();
    fields["text"] = in.text;
    fields["updatedAt"] = now;
    // Tags, sensitivity, aiContextEnabled and version are set only on existing notes. A new note
    // gets its tags from the default record below and drops the other three.
    if (stored) {
        if (in.tags) fields["tags"] = *in.tags;
        if (in.sensitivity) fields["sensitivity"] = *in.sensitivity;
        if (in.ai_context) fields["aiContextEnabled"] = *in.ai_context;
        if (in.version) fields["version"] = *in.version;
    }

    const bool needs_folder = in.pending_audio || !in.pending_images.empty();
    fs::path folder;
    // The folder is resolved when only the list was given, so build_images can prune it. It is
    // created only when a file will land in it.
    if (needs_folder || in.images_given) folder = TRY(media_dir(paths, id));
    if (needs_folder) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return fail(fs_text(ec));
    }
    std::optional<Json> audio;
    // A note that already has audio keeps its memo, and take_memo is not called, so the pending
    // memo stays where it was.
    if (in.pending_audio && !(stored && stored->contains("audio"))) {
        TRY(take_memo(folder, *in.pending_audio));
        audio = Json{{"file", "audio.wav"}, {"durationMs", in.pending_duration}};
    }
    if (in.images_given || !in.pending_images.empty())
        fields["images"] = TRY(build_images(paths, folder, stored.value_or(Json::object()), in));

    // The fields overwrite whatever the record holds at write time. The audio entry is added only
    // if the record still lacks one then, so a memo attached meanwhile wins.
    auto apply = [&](Json& record) {
        for (auto& [key, value] : fields.items()) record[key] = value;
        if (audio && !record.contains("audio")) record["audio"] = *audio;
    };
    std::optional<Json> written;
    if (stored) {
        written = TRY(local_store::update_record(paths, kCollection, id, [&](Json& record) -> Result<void> {
            if (!record.is_object()) return fail("Stored record must be an object");
            apply(record);
            return {};
        }));
    }
    if (!written) {
        // New, or deleted by another process meanwhile: written whole.
        Json record = stored.value_or(Json{{"id", id},
                                           {"text", in.text},
                                           {"tags", in.tags.value_or(Json::array())},
                                           {"createdAt", now},
                                           {"updatedAt", now},
                                           {"transcriptStatus", "none"}});
        apply(record);
        written = TRY(local_store::upsert_record(paths, kCollection, std::move(record)));
    }
    // Unlocked before the vault and hooks, which read only written.
    changes.unlock();

    // The result of the vault mirror is not checked, so it never changes the save's answer.
    vault::write_inspiration_note(paths, *written);
    if (auto saved = hooks().saved) TRY(saved(paths, *written));
    return std::move(*written);
}

Result<void> delete_inspiration(const platform::Paths& paths, std::string_view id) {
    std::unique_lock changes(g_changes);
    // A failure here returns before the vault entry or any file is touched.
    TRY(local_store::delete_record(paths, kCollection, id));
    const bool usable = usable_id(id);
    // The vault gets a folder name only for a usable id.
    vault::remove_entry(paths, id, "Journal", usable ? std::optional(folder_name(id)) : std::nullopt);
    // An id that names no folder of its own (empty, "..", separators) removes no files.
    if (usable) {
        const fs::path folder = TRY(media_dir(paths, id));
        std::error_code ec;
        // symlink_status also sees a link whose target is gone. remove_all on a link removes the
        // link, not its target.
        if (fs::exists(fs::symlink_status(folder, ec))) {
            fs::remove_all(folder, ec);
            if (ec) return fail(fs_text(ec));
        }
    }
    changes.unlock();
    // The hook runs after the lock is released; its refusal becomes the delete's answer, though
    // the note is already gone.
    if (auto deleted = hooks().deleted) TRY(deleted(paths, id));
    return {};
}

}  // namespace quarn::inspiration
