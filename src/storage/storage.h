#pragma once
// Where Quarn's media live, and the storage settings built on that: the media folders of the two
// layouts (data folder or Markdown vault), the vault configuration as stored, usage per category,
// clearing, reveal in the file manager, and moving media when the vault configuration changes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace quarn::host {
class AppHandle;
}
namespace quarn::json {
class Value;
}
namespace quarn::platform {
class Opener;
class Paths;
}  // namespace quarn::platform

namespace quarn::storage {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What a live session (owned by the live translation subsystem) tells storage.
class LiveSessions {
public:
    virtual ~LiveSessions() = default;
    virtual bool is_active() const = 0;
};
// None is ever active: for callers without an application.
const LiveSessions& no_live_sessions();
// The application's live session as the shell manages it.
std::unique_ptr<LiveSessions> app_live_sessions(const host::AppHandle& app);
// A live session id: 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-".
bool valid_live_session_id(std::string_view id);
// Deletes the session's folder in the live-recordings media folder with everything in it; only a
// folder strictly inside that media folder (after resolving links) is ever removed. A session
// without a folder is no error.
Result<void> delete_live_session_dir(const platform::Paths& paths, std::string_view session_id);

enum class MediaKind { Inspirations, LiveRecordings, AudioEdits, CardRecordings };

struct VaultConfig {
    bool enabled = false;
    std::optional<std::string> path;  // absent and null alike: no folder configured
    friend bool operator==(const VaultConfig&, const VaultConfig&) = default;
};

// Reads a configuration from its object or array form ("struct VaultConfig" in the texts): the
// stored file and the vault commands' argument alike.
Result<void> decode(const json::Value& value, VaultConfig& config);
// <data>/local-vault/config.json; the folder is created, the file is not.
Result<fs::path> vault_config_path(const platform::Paths& paths);
// The stored configuration; the default (disabled) when the file is missing or not a configuration.
Result<VaultConfig> load_vault_config(const platform::Paths& paths);
// The configured path, trimmed; "~", "~/..." and every relative path lie below the home folder
// (HOME, else USERPROFILE); not created.
Result<fs::path> resolve_vault_folder(const VaultConfig& config);
// The configured folder whether or not the vault is enabled; none when no usable path is set.
Result<std::optional<fs::path>> configured_vault_folder(const platform::Paths& paths);

// The folder of a kind of media under the current configuration; not created.
Result<fs::path> media_dir(const platform::Paths& paths, MediaKind kind);
// Whether file, with its links resolved, lies inside one of the media folders of the current
// configuration: a file Quarn made itself, never one the user keeps elsewhere.
bool inside_media_folders(const platform::Paths& paths, const fs::path& file);
// <data>/inspirations/staging, not created: staged images, always in the data folder.
Result<fs::path> inspiration_staging_path(const platform::Paths& paths);
// The same folder, created.
Result<fs::path> inspiration_staging_dir(const platform::Paths& paths);

// The application's log folder (not created); failing with "resolve log dir: {}".
Result<fs::path> resolve_log_dir(const platform::Paths& paths);
// The product's log files directly in dir ("quarn*.log", with case), newest first.
std::vector<fs::path> list_log_files(const fs::path& dir);

// The folders of a usage category other than logs, in order.
Result<std::vector<fs::path>> category_folders(const platform::Paths& paths, std::string_view category);
// Adds the sizes of the files below folder to total; links are not followed; never fails.
void dir_size(const fs::path& folder, std::uint64_t& total);
// Bytes free for this user on path's volume, none when that cannot be read.
std::optional<std::uint64_t> disk_space(const fs::path& path);

// {categories: [{id, bytes}...], freeBytes, totalBytes}; never fails.
nlohmann::ordered_json storage_usage(const platform::Paths& paths);
Result<void> storage_clear(const platform::Paths& paths, const LiveSessions& live, std::string_view category);
Result<void> storage_reveal(const platform::Paths& paths, platform::Opener& opener, std::string_view category);

// Moves the media of the old configuration's folders into the new configuration's and points
// the transcription records at their new places.
Result<void> relocate_media(const platform::Paths& paths, const LiveSessions& live, const VaultConfig& from,
                            const VaultConfig& to);
// With the vault enabled, moves media still in the data folder into it.
Result<void> relocate_media_at_startup(const platform::Paths& paths, const LiveSessions& live);
// Copies the contents of source into the existing folder target, replacing files there.
Result<void> copy_dir_recursive(const fs::path& source, const fs::path& target);
// Rewrites each record's sourcePath lying below the first of a pair to lie below its second;
// answers how many records changed.
Result<std::size_t> rewrite_transcription_paths(const fs::path& collection_file,
                                                const std::vector<std::pair<fs::path, fs::path>>& moved);

}  // namespace quarn::storage
