// Moving media between the folders of two vault configurations, and pointing the transcription
// records at where their files went.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/text.h"
#include "storage/file_ops.h"
#include "storage/media_layout.h"
#include "store/store.h"

namespace quarn::storage {
namespace {

using MovedPairs = std::vector<std::pair<fs::path, fs::path>>;

constexpr std::string_view kRecordingInProgress = "现场录音进行中，请先结束录音再更改存储位置";

struct KindStep {
    MediaKind kind;
    std::string_view label;
};
// The card kind goes first: in the vault layout its folder lies inside the recordings folder.
constexpr KindStep kSteps[] = {{MediaKind::CardRecordings, "recording-card files"},
                               {MediaKind::LiveRecordings, "recordings"},
                               {MediaKind::AudioEdits, "audio-editor exports"},
                               {MediaKind::Inspirations, "inspirations"}};

struct MoveOutcome {
    bool arrived = false;  // the whole entry now lies at the target
    std::optional<std::string> failure;
    bool clash = false;  // something of that name lies at the target already
};

MoveOutcome clash() { return {.arrived = false, .failure = std::nullopt, .clash = true}; }

bool exists_at(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// Copies an entry that cannot be renamed (another volume), then deletes the original. A copy that
// fails half-way is removed again: the target did not exist before.
MoveOutcome copy_then_delete(const fs::path& from, const fs::path& to) {
    std::error_code error;
    if (fs::symlink_status(from, error).type() == fs::file_type::directory) {
        auto copied = create_folder(to);
        if (copied) copied = copy_dir_recursive(from, to);
        if (!copied) {
            fs::remove_all(to, error);
            return {false, copied.error()};
        }
        auto removed = remove_entry(from);
        return {true, removed ? std::nullopt : std::optional(removed.error())};
    }
    if (!fs::copy_file(from, to, fs::copy_options::none, error)) {
        if (!error || error.value() == EEXIST) return clash();
        fs::remove(to, error);
        return {false, os_error_text(error)};
    }
    fs::remove(from, error);
    return {true, error ? std::optional(os_error_text(error)) : std::nullopt};
}

// Never replaces what is already at the target.
MoveOutcome move_entry(const fs::path& from, const fs::path& to) {
    if (exists_at(to)) return clash();
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {true, {}};
    if (errno == EEXIST) return clash();
    return copy_then_delete(from, to);
}

// Moves the entries of one kind; appends a pair per entry that arrived. The text is the first
// failure, after which the kind's other entries stay where they are.
std::optional<std::string> move_kind(const KindStep& step, const fs::path& old_folder, const fs::path& new_folder,
                                     MovedPairs& moved) {
    std::error_code error;
    fs::directory_iterator it(old_folder, error);
    if (error) {
        if (error == std::errc::no_such_file_or_directory) return std::nullopt;
        return os_error_text(error);
    }
    if (auto created = create_folder(new_folder); !created) return created.error();
    for (fs::directory_iterator end; !error && it != end; it.increment(error)) {
        fs::path name = it->path().filename();
        if (step.kind == MediaKind::LiveRecordings && name == "Card") continue;
        if (step.kind == MediaKind::Inspirations && name == "staging") {
            (void)remove_entry(it->path());
            continue;
        }
        MoveOutcome outcome = move_entry(it->path(), new_folder / name);
        if (outcome.arrived) moved.emplace_back(it->path(), new_folder / name);
        // A clash names both places, so that the user sees what to rename or remove.
        if (outcome.clash)
            return fmt::format("{} cannot move to {}, which already exists", core::to_utf8_lossy(it->path().native()),
                               core::to_utf8_lossy((new_folder / name).native()));
        if (outcome.failure) return outcome.failure;
    }
    return std::nullopt;
}

// Drops the emptied old folder, and its parent for the two-level folders.
void remove_if_empty(const fs::path& folder, const fs::path& root) {
    std::error_code error;
    if (fs::remove(folder, error) && folder.parent_path() != root) fs::remove(folder.parent_path(), error);
}

std::optional<fs::path> rest_below(const fs::path& path, const fs::path& folder) {
    auto part = path.begin();
    for (const fs::path& wanted : folder) {
        if (wanted.empty()) continue;
        if (part == path.end() || *part != wanted) return std::nullopt;
        ++part;
    }
    fs::path rest;
    for (; part != path.end(); ++part) rest /= *part;
    return rest;
}

}  // namespace

Result<std::size_t> rewrite_transcription_paths(const fs::path& collection_file, const MovedPairs& moved) {
    auto lock = TRY(local_store::lock_collection(collection_file));
    std::vector<Json> records = TRY(local_store::read_records(collection_file));
    std::size_t changed = 0;
    for (Json& record : records) {
        auto source = record.is_object() ? record.find("sourcePath") : record.end();
        if (source == record.end() || !source->is_string()) continue;
        fs::path path = source->get<std::string>();
        for (const auto& [old_folder, new_folder] : moved) {
            auto rest = rest_below(path, old_folder);
            if (!rest) continue;
            std::string text = (rest->empty() ? new_folder : new_folder / *rest).string();
            if (text != source->get<std::string>()) {
                *source = text;
                ++changed;
            }
            break;
        }
    }
    if (changed > 0) TRY(local_store::write_records(collection_file, records));
    return changed;
}

Result<void> relocate_media(const platform::Paths& paths, const LiveSessions& live, const VaultConfig& from,
                            const VaultConfig& to) {
    MediaRoot old_root = TRY(media_root(paths, from));
    MediaRoot new_root = TRY(media_root(paths, to));
    if (old_root.root == new_root.root) return {};
    if (live.is_active()) return fail(std::string(kRecordingInProgress));
    fs::path collection = TRY(local_store::collection_index_path(paths, "local-transcriptions"));
    // An unreadable collection must stop us before anything moves, or no record could follow.
    TRY(local_store::read_records(collection));

    MovedPairs moved;
    std::vector<std::string> failures;
    for (const KindStep& step : kSteps) {
        fs::path old_folder = media_folder(old_root, step.kind);
        fs::path new_folder = media_folder(new_root, step.kind);
        if (old_folder == new_folder) continue;
        if (auto failure = move_kind(step, old_folder, new_folder, moved)) {
            failures.push_back(fmt::format("{}: {}", step.label, *failure));
            continue;
        }
        remove_if_empty(old_folder, old_root.root);
    }
    // Also after a failure: every entry that arrived is pointed at, every other keeps its path.
    if (!moved.empty()) {
        if (auto rewritten = rewrite_transcription_paths(collection, moved); !rewritten)
            failures.push_back(rewritten.error());
    }
    if (!failures.empty()) return fail(fmt::format("{}", fmt::join(failures, "；")));
    return {};
}

Result<void> relocate_media_at_startup(const platform::Paths& paths, const LiveSessions& live) {
    VaultConfig config = TRY(load_vault_config(paths));
    if (!config.enabled) return {};
    return relocate_media(paths, live, VaultConfig{}, config);
}

}  // namespace quarn::storage
