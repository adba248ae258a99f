#pragma once
// The perfect hash over the embedded table's paths ("hash and displace"): a key's hash picks a
// bucket, the bucket's displacement pair picks the one slot that can hold the key. The build's
// generator and the run-time look-up share these functions, so both place keys alike.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_assets.h"

namespace quarn::config {

struct PerfectHash {
    std::uint64_t hash_key = 0;
    std::vector<AssetDisplacement> displacements;
    std::vector<std::size_t> slot_keys;  // slot -> index of the key placed there
};

// Builds a minimal perfect hash over distinct keys (about five keys a bucket); none when no
// hash key out of a bounded number of tries places them all.
std::optional<PerfectHash> build_perfect_hash(std::span<const std::string> keys);

// The slot of key among `slots`; only meaningful for a key the hash was built over.
std::size_t perfect_hash_slot(std::string_view key, std::uint64_t hash_key,
                              std::span<const AssetDisplacement> displacements, std::size_t slots);

}  // namespace quarn::config
