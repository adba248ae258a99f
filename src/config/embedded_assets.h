#pragma once
// The front end carried inside the executable: a read-only table from asset path to one Brotli
// stream, built with the program; the provider that answers look-ups from it; the window host's
// rules for turning a request into a key, its fallbacks and content types; and the default window
// icon. All table bytes are constant data of the program image and are never copied.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace quarn::config {

// One bucket's displacement of the perfect hash over the table's paths.
struct AssetDisplacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// A path ("/" first, "/" between folders) and where its stored stream lies in the blob.
struct EmbeddedAsset {
    std::string_view path;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

enum class CspHashKind { script, style };

// A content-security-policy hash source: "'sha256-<base64>'".
struct CspHash {
    CspHashKind kind = CspHashKind::script;
    std::string_view text;
};

struct PageHashes {
    std::string_view page;
    std::span<const CspHash> hashes;
};

// Describes a table; cheap to copy, refers to constant data it does not own.
struct EmbeddedAssets {
    std::uint64_t hash_key = 0;
    std::span<const AssetDisplacement> displacements;
    std::span<const EmbeddedAsset> entries;  // in the order of the perfect hash's slots
    const std::uint8_t* blob = nullptr;      // the stored streams that entries point into
    std::span<const CspHash> global_hashes;  // one per script, ordered by path without regard to case
    std::span<const PageHashes> page_hashes;
};

// The table built from the front end together with the program.
EmbeddedAssets embedded_assets();

struct StoredAsset {
    std::string_view path;
    std::span<const std::uint8_t> stored;
};

class AssetProvider {
public:
    explicit AssetProvider(EmbeddedAssets table) : m_table(table) {}

    // The decompressed content of the entry whose path equals key byte for byte; nothing when no
    // entry matches or its stream is damaged. Decompresses on every call.
    std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // Every entry's path and stored bytes, in table order.
    std::vector<StoredAsset> enumerate() const;
    // The global hashes and those the table keeps for the page `key`.
    std::vector<CspHash> csp_hashes(std::string_view key) const;

private:
    const EmbeddedAsset* find(std::string_view key) const;

    EmbeddedAssets m_table;
};

// ---- The window host's side ----

// The key of a request path: "/" and its components, split at "/" or "\", joined by "/".
std::string asset_key(std::string_view path);

// Content type from the content's signature, else from the extension of `key`.
std::string_view asset_content_type(std::string_view key, std::span<const std::uint8_t> content);

struct ServedAsset {
    std::string key;  // the key that matched
    std::string content_type;
    std::vector<std::uint8_t> content;
};

// Answers a request for the app's own scheme ("app://localhost/index.html?window=about" or just
// its path): drops query and fragment, percent-decodes, then tries the path, path + ".html",
// path + "/index.html" and "index.html". Fails with "asset not found: <path>".
Result<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view request);

// ---- Default window icon ----

struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

// 32 x 32: a light "Q" on a dark rounded square.
IconImage default_window_icon();

}  // namespace quarn::config
