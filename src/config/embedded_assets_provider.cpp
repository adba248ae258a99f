// Look-ups in the embedded table: one hash, one comparison, then a fresh decompression.

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <new>

#include "config/embedded_assets.h"
#include "config/embedded_assets_hash.h"

namespace quarn::config {
namespace {

// Both the most input handed to the decoder and the output room added per pass; a 10 000-byte
// stream is offered as 4096, 4096 and 1808 bytes, as fast as the decoder takes them in.
constexpr std::size_t kStep = 4096;

// The whole stream, or nothing when it is damaged, cut short or followed by stray bytes.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
    // The unique_ptr's deleter is Brotli's destroy function, so the decoder is freed on every
    // return; null arguments select Brotli's default allocator.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) throw std::bad_alloc();
    std::vector<std::uint8_t> out;
    // Stored size is only a first guess, since output is usually larger and grows by kStep per
    // pass.
    out.reserve(stored.size());
    std::size_t consumed = 0;
    for (;;) {
        std::size_t chunk = std::min(kStep, stored.size() - consumed);
        const std::uint8_t* next_in = stored.data() + consumed;
        std::size_t avail_in = chunk;
        std::size_t written = out.size();
        // Room is added before each call and trimmed after it, so `out` never ends a pass holding
        // bytes the decoder did not write.
        out.resize(written + kStep);
        std::uint8_t* next_out = out.data() + written;
        std::size_t avail_out = kStep;
        auto result =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // The decoder may leave input unread when its output room runs out; only what it took is
        // counted, and the rest is offered again on the next pass.
        consumed += chunk - avail_in;
        out.resize(written + kStep - avail_out);
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // A complete stream with input left over counts as stray trailing bytes, so the whole
            // result is dropped.
            if (consumed != stored.size()) return std::nullopt;
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // The decoder wants more but everything was already given, so the stream was cut
            // short.
            if (consumed == stored.size()) return std::nullopt;
            break;
        default:
            return std::nullopt;
        }
    }
}

}  // namespace

// An empty table returns before hashing, so perfect_hash_slot never sees zero slots; any other key
// lands on some slot, and only the path comparison tells a stored key from a foreign one.
const EmbeddedAsset* AssetProvider::find(std::string_view key) const {
    if (m_table.entries.empty() || m_table.displacements.empty()) return nullptr;
    std::size_t slot = perfect_hash_slot(key, m_table.hash_key, m_table.displacements, m_table.entries.size());
    const EmbeddedAsset& entry = m_table.entries[slot];
    return entry.path == key ? &entry : nullptr;
}

// Each call decompresses a fresh copy; nullopt covers both an unknown key and a damaged stream.
std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view key) const {
    const EmbeddedAsset* entry = find(key);
    if (!entry) return std::nullopt;
    return decompress({m_table.blob + entry->offset, entry->size});
}

// The still-compressed bytes, in table order, as spans into the blob rather than copies.
std::vector<StoredAsset> AssetProvider::enumerate() const {
    std::vector<StoredAsset> assets;
    for (const auto& entry : m_table.entries)
        assets.push_back({entry.path, {m_table.blob + entry.offset, entry.size}});
    return assets;
}

// Global hashes come first, then those of every page entry whose page equals key, in table order
// and without removing duplicates.
std::vector<CspHash> AssetProvider::csp_hashes(std::string_view key) const {
    std::vector<CspHash> hashes(m_table.global_hashes.begin(), m_table.global_hashes.end());
    for (const auto& page : m_table.page_hashes)
        if (page.page == key) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    return hashes;
}

}  // namespace quarn::config
