#pragma once
// Every log line and error text that names a URL or a header goes through here, so credentials
// never reach a log file or the front end: passwords in a URL, query and fragment values whose
// names speak of tokens, keys, signatures, secrets and the like, and the values of
// Authorization, cookie and other credential headers.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::net {

inline constexpr std::string_view kRedacted = "REDACTED";

// The URL with secret parts replaced by REDACTED; the rest as given.
std::string redact_url(std::string_view url);

// Whether a header (or query parameter) of this name carries a credential.
bool is_secret_name(std::string_view name);

// The value as it may be shown: REDACTED for a credential header.
std::string redact_header_value(std::string_view name, std::string_view value);

// "name: value" lines, each value redacted where it must be, joined with ", ".
std::string redact_headers(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace quarn::net
