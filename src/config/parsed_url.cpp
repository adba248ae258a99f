// Absolute URLs split into the parts the settings need.

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "config/config.h"

namespace quarn::config {

// Only absolute URIs pass, so a relative reference such as "/a" fails with Boost.URL's message;
// the path stays percent-encoded, and port is set only when the URI carries one.
Result<ParsedUrl> parse_url(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return fail(fmt::format("invalid URL \"{}\": {}", text, parsed.error().message()));
    ParsedUrl url;
    url.text = text;
    url.scheme = parsed->scheme();
    url.host = parsed->host();
    url.path = parsed->encoded_path();
    if (parsed->has_port()) url.port = parsed->port_number();
    return url;
}

}  // namespace quarn::config
