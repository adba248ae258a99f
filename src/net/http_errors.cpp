// Reason phrases, header look-up and the status error: the words every module shows.

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "net/http_client.h"
#include "net/http_texts.h"
#include "net/redaction.h"

namespace quarn::net {

// Returns the value of the first header whose name matches regardless of ASCII case, so
// "content-length" finds "Content-Length"; later duplicates are ignored, and nullopt means no
// header of that name.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() &&
            std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                // The cast to unsigned char keeps bytes above 127 from reaching tolower as
                // negative values, which would be undefined.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return value;
    }
    return std::nullopt;
}

// Returns a message for the first problem found, or nullopt when the name is a non-empty token
// (letters, digits and the listed symbols) and the value holds no CR, LF or NUL.
std::optional<std::string> header_fault(std::string_view name, std::string_view value) {
    static constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
    const bool token = !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               kTokenSymbols.find(c) != std::string_view::npos;
    });
    // An empty name fails here as well. This message does not repeat the name, which may itself
    // hold the rejected bytes.
    if (!token) return std::string("a header name is not a token");
    // A CR or LF in a value would let it end its header line and start another.
    if (value.find_first_of(std::string_view("\r\n", 2)) != std::string_view::npos)
        return fmt::format("header {} holds a line break", name);
    if (value.find('\0') != std::string_view::npos) return fmt::format("header {} holds a NUL", name);
    return std::nullopt;
}

// Searches the fixed table in order; a code it does not list, such as 299 or 600, gives nullopt,
// and callers supply their own text instead.
std::optional<std::string_view> reason_phrase(int status) {
    static constexpr std::pair<int, std::string_view> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
        {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
        {207, "Multi-Status"}, {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"},
        {303, "See Other"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
        {511, "Network Authentication Required"}};
    for (const auto& [code, phrase] : kReasons)
        if (code == status) return phrase;
    return std::nullopt;
}

// Builds the text as the headline, then " for url (<redacted url>)" when a url is given, then ":
// timed out" or else ": <cause>". A timeout hides the cause: headline "X", empty url, not timed
// out and cause "reset" gives "X: reset".
HttpError make_error(HttpError::Kind kind, std::string_view headline, std::string_view url, bool timed_out,
                     std::string_view cause) {
    HttpError error;
    error.kind = kind;
    error.timed_out = timed_out;
    // Only the redacted url is kept, and the text is built from it, not from the raw url.
    error.url = url.empty() ? std::string() : redact_url(url);
    error.text = std::string(headline);
    if (!error.url.empty()) error.text += fmt::format(" for url ({})", error.url);
    if (timed_out) error.text += ": timed out";
    else if (!cause.empty()) error.text += fmt::format(": {}", cause);
    return error;
}

// Statuses outside 400–599 pass through unchanged, including 1xx, 3xx and values above 599. For
// 404 the text reads "HTTP status client error (404 Not Found)"; an unlisted 499 gives "(499)".
HttpResult<HttpResponse> error_for_status(HttpResponse response) {
    if (response.status < 400 || response.status > 599) return response;
    const auto phrase = reason_phrase(response.status);
    const std::string code = phrase ? fmt::format("{} {}", response.status, *phrase) : fmt::format("{}", response.status);
    // Everything from 500 to 599 counts as a server error.
    const std::string_view kind = response.status < 500 ? "HTTP status client error" : "HTTP status server error";
    HttpError error = make_error(HttpError::Kind::status, fmt::format("{} ({})", kind, code), response.url, false, {});
    // The numeric status is kept beside the text, so callers can branch on it without parsing the
    // message.
    error.status = response.status;
    return std::unexpected(std::move(error));
}

// Wraps a failure while reading a response body with the response's url and the given cause; it is
// never marked as timed out.
HttpError body_error(const HttpResponse& response, std::string_view cause) {
    return make_error(HttpError::Kind::body, kBodyError, response.url, false, cause);
}

}  // namespace quarn::net
