// The GET behind the attachment commands, on libcurl. Failures are described in the words the
// front end already knows ("error sending request for url (...)" and so on).

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "storage/attachments.h"

namespace quarn::storage {
namespace {

constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxRedirects = 10;

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string_view> reason_phrase(long status) {
    static constexpr std::pair<long, std::string_view> kReasons[] = {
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

std::string status_description(long status, std::string_view url) {
    std::string_view kind = status < 500 ? "HTTP status client error" : "HTTP status server error";
    auto phrase = reason_phrase(status);
    std::string code = phrase ? fmt::format("{} {}", status, *phrase) : fmt::format("{}", status);
    return fmt::format("{} ({}) for url ({})", kind, code, url);
}

// The URL as curl will request it, or the "builder error" text for one it must not.
Result<std::string> checked_url(std::string_view url) {
    std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
        return fail("fetch attachment: builder error");
    char* text = nullptr;
    char* scheme = nullptr;
    curl_url_get(parsed.get(), CURLUPART_URL, &text, 0);
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    std::string normalized = text ? text : std::string(url);
    const bool allowed = scheme && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(text);
    curl_free(scheme);
    if (!allowed) return fail(fmt::format("fetch attachment: builder error for url ({})", normalized));
    return normalized;
}

struct Transfer {
    std::string body;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer.body.size() + bytes > transfer.max_bytes) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.body.append(data, bytes);
    return bytes;
}

struct Outcome {
    CURLcode code;
    long status;
    std::string url;  // where the transfer ended up
};

Outcome perform(const std::string& url, const AttachmentLimits& limits, Transfer& transfer) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return {CURLE_FAILED_INIT, 0, url};
    CURL* handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    Outcome outcome{curl_easy_perform(handle), 0, url};
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) outcome.url = effective;
    return outcome;
}

bool is_error_status(long status) { return status >= 400 && status <= 599; }

// A final response has arrived once a status that is not a redirect is known.
bool response_started(const Outcome& outcome) {
    return outcome.status != 0 && (outcome.status < 300 || outcome.status > 399);
}

std::string describe_failure(const Outcome& outcome, const Transfer& transfer, const AttachmentLimits& limits) {
    const std::string& url = outcome.url;
    if (transfer.too_large || outcome.code == CURLE_FILESIZE_EXCEEDED)
        return fmt::format("read attachment: attachment is larger than the limit of {} bytes for url ({})",
                           limits.max_bytes, url);
    const bool timed_out = outcome.code == CURLE_OPERATION_TIMEDOUT;
    const std::string_view suffix = timed_out ? ": timed out" : "";
    switch (outcome.code) {
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:  // the first URL was checked: a redirect led elsewhere
        case CURLE_URL_MALFORMAT:
            return fmt::format("fetch attachment: error following redirect for url ({})", url);
        default:
            break;
    }
    if (response_started(outcome))
        return fmt::format("read attachment: error decoding response body for url ({}){}", url, suffix);
    return fmt::format("fetch attachment: error sending request for url ({}){}", url, suffix);
}

}  // namespace

Result<std::string> fetch_attachment(std::string_view url, const AttachmentLimits& limits) {
    const std::string checked = TRY(checked_url(url));
    Transfer transfer{.body = {}, .max_bytes = limits.max_bytes, .too_large = false};
    Outcome outcome = perform(checked, limits, transfer);
    // An error status wins over a body that failed afterwards, as the status is read first.
    if (is_error_status(outcome.status)) return fail("fetch attachment: " + status_description(outcome.status, outcome.url));
    if (outcome.code != CURLE_OK) return fail(describe_failure(outcome, transfer, limits));
    return std::move(transfer.body);
}

}  // namespace quarn::storage
