#pragma once
// Absolute URLs read as the HTTP and WebSocket clients read them (curl's parser), for checks
// that must judge exactly the URL a client will request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quarn::net {

struct UrlParts {
    std::string url;     // normalised: what the clients request
    std::string scheme;  // lower case
    std::string host;    // ASCII letters in lower case; an IPv6 address in brackets
    bool has_user = false;      // a user name that is not empty
    bool has_password = false;  // a password that is not empty
    std::optional<std::uint16_t> port;  // as written; none when left out
};

// Fails with the parser's reason when the text is not an absolute URL of any scheme.
Result<UrlParts> parse_url(std::string_view text);

}  // namespace quarn::net
