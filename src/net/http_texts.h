#pragma once
// Inside net: the headlines of HTTP failures, in the words the front end already shows.

#include <string_view>

#include "net/http_client.h"

namespace quarn::net {

inline constexpr std::string_view kBuilderError = "builder error";
inline constexpr std::string_view kSendError = "error sending request";
inline constexpr std::string_view kRedirectError = "error following redirect";
inline constexpr std::string_view kBodyError = "error decoding response body";
inline constexpr std::string_view kCancelled = "request cancelled";

// headline + " for url (<url, redacted>)" (no URL: nothing), then ": timed out" or ": <cause>".
HttpError make_error(HttpError::Kind kind, std::string_view headline, std::string_view url, bool timed_out,
                     std::string_view cause);

}  // namespace quarn::net
