#pragma once
// Free space of the volume that holds a path.

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace quarn::platform {

// Bytes available to the calling user (quotas and root reserve honoured) on path's volume.
Result<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);

}  // namespace quarn::platform
