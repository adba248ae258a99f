/*
 * Builds and queries a minimal perfect hash over asset paths, which maps n keys to n distinct
 * slots. Each key is hashed with a seed into a bucket hash and two values f1 and f2, and the keys
 * are spread over ceil(n/5) buckets. Each bucket receives one displacement pair, so its keys land
 * at (d2 + f1·d1 + f2) mod n. build_perfect_hash tries seeds from a fixed start until every bucket
 * fits, and perfect_hash_slot repeats the same hashing at look-up with the stored seed and
 * displacements. A key outside the built set still maps to some slot, so the caller has to compare
 * the stored path.
 */
#include "config/embedded_assets_hash.h"

#include <algorithm>
#include <numeric>

namespace quarn::config {
namespace {

constexpr std::size_t kKeysPerBucket = 5;
constexpr int kHashKeyTries = 64;

std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

struct KeyHashes {
    std::uint32_t bucket_hash;
    std::uint32_t f1;
    std::uint32_t f2;
};

KeyHashes hash_key_bytes(std::string_view key, std::uint64_t hash_key) {
    std::uint64_t state = 0xcbf29ce484222325ull ^ mix(hash_key);
    for (unsigned char byte : key) state = (state ^ byte) * 0x100000001b3ull;
    std::uint64_t a = mix(state);
    std::uint64_t b = mix(a);
    return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(b)};
}

std::size_t slot_of(const KeyHashes& h, AssetDisplacement d, std::size_t slots) {
    // f1 × d1 fits in 64 bits; adding d2 and f2 may wrap, which is defined for unsigned values and
    // the same at build and look-up.
    std::uint64_t mixed = std::uint64_t{d.d2} + std::uint64_t{h.f1} * d.d1 + h.f2;
    return static_cast<std::size_t>(mixed % slots);
}

std::size_t bucket_count(std::size_t keys) { return (keys + kKeysPerBucket - 1) / kKeysPerBucket; }

// Places every bucket, largest first, with the first displacement whose slots are all free.
std::optional<PerfectHash> try_hash_key(std::span<const std::string> keys, std::uint64_t hash_key) {
    const std::size_t slots = keys.size();
    std::vector<KeyHashes> hashes;
    for (const auto& key : keys) hashes.push_back(hash_key_bytes(key, hash_key));
    std::vector<std::vector<std::size_t>> buckets(bucket_count(slots));
    for (std::size_t i = 0; i < slots; ++i) buckets[hashes[i].bucket_hash % buckets.size()].push_back(i);
    std::vector<std::size_t> order(buckets.size());
    std::iota(order.begin(), order.end(), 0);
    // Buckets are placed largest first while most slots are still free. Stable sorting keeps
    // buckets of equal size in index order, so the result can be reproduced, and empty buckets are
    // placed at {0, 0}.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHash result{.hash_key = hash_key, .displacements = std::vector<AssetDisplacement>(buckets.size()),
                       .slot_keys = std::vector<std::size_t>(slots)};
    std::vector<bool> taken(slots, false);
    std::vector<std::size_t> trial;
    for (std::size_t bucket : order) {
        bool placed = false;
        for (std::uint32_t d1 = 0; d1 < slots && !placed; ++d1) {
            for (std::uint32_t d2 = 0; d2 < slots && !placed; ++d2) {
                trial.clear();
                for (std::size_t key : buckets[bucket]) {
                    std::size_t slot = slot_of(hashes[key], {d1, d2}, slots);
                    // Identical keys share every hash and always collide here, so a key list with
                    // a repeat never builds.
                    if (taken[slot] || std::find(trial.begin(), trial.end(), slot) != trial.end()) break;
                    trial.push_back(slot);
                }
                if (trial.size() != buckets[bucket].size()) continue;
                for (std::size_t i = 0; i < trial.size(); ++i) {
                    taken[trial[i]] = true;
                    // slot_keys records, for each slot, the index of its key in keys.
                    result.slot_keys[trial[i]] = buckets[bucket][i];
                }
                result.displacements[bucket] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return result;
}

}  // namespace

std::optional<PerfectHash> build_perfect_hash(std::span<const std::string> keys) {
    if (keys.empty()) return PerfectHash{};
    std::uint64_t hash_key = 0x5175617266726f6eull;  // fixed start: the same input builds the same table
    // Each failed seed is mixed into the next one, so the same sequence of up to 64 seeds is tried
    // every time.
    for (int attempt = 0; attempt < kHashKeyTries; ++attempt, hash_key = mix(hash_key)) {
        if (auto built = try_hash_key(keys, hash_key)) return built;
    }
    return std::nullopt;
}

std::size_t perfect_hash_slot(std::string_view key, std::uint64_t hash_key,
                              std::span<const AssetDisplacement> displacements, std::size_t slots) {
    KeyHashes h = hash_key_bytes(key, hash_key);
    return slot_of(h, displacements[h.bucket_hash % displacements.size()], slots);
}

}  // namespace quarn::config
