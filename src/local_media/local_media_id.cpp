/*
 * Turns a local-media request URI into a MediaId. path_of strips an optional scheme and authority,
 * plus any query or fragment. parse_media_id percent-decodes what follows the leading slash and
 * splits it at the first slash into id and asset. is_safe_name vets names that will be joined to
 * folders. Only the asset is vetted here; the id part is handed on as decoded.
 */
#include <algorithm>

#include "core/text.h"
#include "local_media/local_media_parts.h"

namespace quarn::local_media {
namespace {

constexpr std::size_t kMaxSafeNameBytes = 128;

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The path of an absolute URI ("scheme://authority/path", "scheme:/path") or of a bare path;
// query and fragment dropped; an empty path counts as "/".
std::string_view path_of(std::string_view uri) {
    // Query and fragment are cut first, so a ':' or '/' inside them cannot be taken for the scheme
    // end or a path slash.
    uri = uri.substr(0, uri.find_first_of("?#"));
    const std::size_t colon = uri.find(':');
    const std::size_t first_slash = uri.find('/');
    if (colon != std::string_view::npos && colon > 0 && colon < first_slash &&
        std::all_of(uri.begin(), uri.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
        uri.remove_prefix(colon + 1);
        if (uri.starts_with("//")) {
            uri.remove_prefix(2);
            const std::size_t path_start = uri.find('/');
            uri = path_start == std::string_view::npos ? std::string_view() : uri.substr(path_start);
        }
    }
    return uri.empty() ? std::string_view("/") : uri;
}

}  // namespace

bool is_safe_name(std::string_view name) {
    // Empty names, names over 128 bytes, "." and ".." fail before any character is looked at.
    if (name.empty() || name.size() > kMaxSafeNameBytes || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

Result<MediaId> parse_media_id(std::string_view uri) {
    std::string_view path = path_of(uri);
    if (!path.starts_with('/')) return fail("Missing local media id");
    std::string decoded = core::to_utf8_lossy(core::percent_decode(path.substr(1)));
    const std::size_t slash = decoded.find('/');
    // Decoding happens before the split, so "/abc%2Fx.wav" gives id "abc" and asset "x.wav". With
    // no slash at all, the whole text is the id.
    if (slash == std::string::npos) return MediaId{std::move(decoded), std::nullopt};
    std::string asset = decoded.substr(slash + 1);
    if (!is_safe_name(asset)) return fail("Unsafe local media asset name");
    // The asset is copied out before resize drops everything from the first slash on.
    decoded.resize(slash);
    return MediaId{std::move(decoded), std::move(asset)};
}

}  // namespace quarn::local_media
