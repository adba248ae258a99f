#pragma once
// The steps of answering a local-media request, each in a file of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/result.h"
#include "local_media/local_media.h"

namespace quarn::local_media {

namespace fs = std::filesystem;

// The media id and the optional asset name after its first "/".
struct MediaId {
    std::string id;
    std::optional<std::string> asset;
};

// 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", and not "." or ".." (those would
// step out of the folder they are joined to).
bool is_safe_name(std::string_view name);

// Takes the id out of a URI's path (or a bare path): percent-decoded, read as UTF-8 with
// replacement, split at the first "/". Errors are the reasons of a 404.
Result<MediaId> parse_media_id(std::string_view uri);

// The file the id names, never outside the staging folder, the inspiration's media folder or
// the record's session folder.
Result<fs::path> resolve_media_path(const platform::Paths& paths, const MediaId& id);

struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool is_range = false;
};
// The bytes to send of a file of `size` (at least 1) for the `range` header value, read leniently.
Span span_for_range(std::optional<std::string_view> range, std::uint64_t size);

std::string_view content_type_for(const fs::path& file);

// A body reading [offset, offset + length) of the open file fd, which it keeps; the first piece
// is read at once so that a file that cannot be read is found before the status is sent.
Result<std::unique_ptr<MediaBody>> open_file_body(core::UniqueFd fd, std::uint64_t offset, std::uint64_t length);

}  // namespace quarn::local_media
