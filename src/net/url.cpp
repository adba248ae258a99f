/*
 * Parses text with libcurl's URL parser, accepting any scheme, and copies into UrlParts what the
 * checks need. It fails with curl's reason on a parse error, on a port that is not a whole number
 * within 16 bits, or on an empty host.
 */
#include "net/url.h"

#include <charconv>

#include "net/curl_url.h"

namespace quarn::net {

Result<UrlParts> parse_url(std::string_view text) {
    CurlUrl parsed(curl_url());
    if (!parsed) return fail("no URL handle");
    const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return fail(curl_url_strerror(code));
    UrlParts parts;
    parts.url = url_part(parsed.get(), CURLUPART_URL);
    parts.scheme = ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME));
    parts.host = ascii_lower(url_part(parsed.get(), CURLUPART_HOST));
    parts.has_user = !url_part(parsed.get(), CURLUPART_USER).empty();
    parts.has_password = !url_part(parsed.get(), CURLUPART_PASSWORD).empty();
    const std::string port = url_part(parsed.get(), CURLUPART_PORT);
    if (!port.empty()) {
        std::uint16_t number = 0;
        // from_chars into uint16_t reports values above 65535 as out of range, and the end check
        // rejects trailing characters.
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (error != std::errc() || end != port.data() + port.size()) return fail("bad port number");
        parts.port = number;
    }
    if (parts.host.empty()) return fail("no host");
    return parts;
}

}  // namespace quarn::net
