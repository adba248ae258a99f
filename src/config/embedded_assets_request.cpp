// How a request for the app's own scheme becomes a key of the embedded table, and its fallbacks.

#include <array>

#include "config/embedded_assets.h"
#include "core/text.h"
#include "logging/logging.h"

namespace quarn::config {
namespace {

// The part after the origin when the request is a whole URL.
std::string_view path_after_origin(std::string_view request) {
    auto scheme_end = request.find("://");
    if (scheme_end == std::string_view::npos) return request;
    auto path_start = request.find('/', scheme_end + 3);
    return path_start == std::string_view::npos ? std::string_view{} : request.substr(path_start);
}

// The decoded path that the fallbacks extend: never empty, without one leading "/".
std::string request_path(std::string_view request) {
    request = request.substr(0, request.find_first_of("?#"));
    std::string_view path = path_after_origin(request);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = core::to_utf8_lossy(core::percent_decode(path));
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

}  // namespace

std::string asset_key(std::string_view path) {
    std::string key;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) key.append("/").append(path.substr(start, end - start));
        start = end + 1;
    }
    return key.empty() ? "/" : key;
}

Result<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view request) {
    std::string path = request_path(request);
    const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "index.html"};
    for (const auto& candidate : candidates) {
        std::string key = asset_key(candidate);
        if (auto content = provider.get(key)) {
            std::string type(asset_content_type(key, *content));
            return ServedAsset{.key = std::move(key), .content_type = std::move(type), .content = std::move(*content)};
        }
        logging::debug("config", "asset {} not found", key);
    }
    return fail("asset not found: " + path);
}

}  // namespace quarn::config
