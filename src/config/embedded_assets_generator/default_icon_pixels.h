#pragma once

#include <cstdint>
#include <vector>

namespace quarn::config::generator {

inline constexpr int kIconSize = 32;

// RGBA, straight alpha: a light "Q" on a dark square with rounded, anti-aliased corners.
std::vector<std::uint8_t> default_icon_pixels();

}  // namespace quarn::config::generator
