#pragma once
// Values chosen when the program is configured (CMake cache variables of the same names).

#include <string_view>

namespace quarn::config {

// Host of the update endpoint https://<host>/updates/latest.json.
inline constexpr std::string_view kUpdateHost = QUARN_UPDATE_HOST;
// Host of the maker's web site, whose pages the opener may show.
inline constexpr std::string_view kWebsiteHost = QUARN_WEBSITE_HOST;
// minisign public key (base64 of the key file) that verifies every update package.
inline constexpr std::string_view kUpdaterPubkey = QUARN_UPDATER_PUBKEY;

}  // namespace quarn::config
