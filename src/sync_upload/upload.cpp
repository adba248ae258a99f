// The signed PUT of a recording to object storage, its body streamed from the audio file.
#include "sync_upload/upload.h"

#include <fmt/format.h>

#include "core/text.h"
#include "logging/logging.h"
#include "net/http_async.h"

namespace quarn::sync_upload {
namespace {

// Uploads a recording's audio file with a signed PUT. put_signed_file checks the ticket, finds the
// file, reads its size and builds the object URL before any request, so those failures return
// without network work. It then signs the request and sends the file as a streamed body. A 2xx
// answer yields the file size, and any other answer yields an error carrying a cut excerpt of the
// reply, which the helpers below format.
constexpr std::string_view kModule = "sync_upload";
constexpr std::size_t kExcerptCharacters = 800;

// Gives the code and its reason phrase when net::reason_phrase knows one, otherwise the bare
// number.
std::string status_text(int status) {
    auto reason = net::reason_phrase(status);
    return reason ? fmt::format("{} {}", status, *reason) : std::to_string(status);
}

// The first `count` characters (code points) of UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    // Each pass takes one lead byte and skips the continuation bytes (10xxxxxx) after it, so a
    // character is never split: for "aé" with count 1, end stops at 1, before é's lead byte 0xC3,
    // giving "a".
    for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

}  // namespace

core::Task<Result<std::uint64_t>> put_signed_file(const platform::Paths& paths, SignedOssPut put, UploadOptions options) {
    if (auto checked = check_ticket(put); !checked) co_return fail(checked.error());
    auto source = source_audio(paths, put.record_id);
    if (!source) co_return fail(source.error());
    std::error_code error;
    // The size is read once here, and it is what success reports, rather than a count of bytes
    // actually sent.
    const std::uint64_t size = fs::file_size(*source, error);
    if (error) co_return fail(os_error_text(error));
    auto url = object_url(put.bucket, put.endpoint, put.object_key);
    if (!url) co_return fail(url.error());

    // The same date string goes into both the Date header and the signature, so the two cannot
    // differ.
    const std::string date = http_date(options.now());
    const std::string signature =
        sign_put(put.access_key_secret, put.content_type, date, put.security_token, put.bucket, put.object_key);
    net::HttpRequest request;
    request.method = "PUT";
    request.url = *url;
    request.headers = {{"Date", date},
                       {"Content-Type", put.content_type},
                       {"x-oss-security-token", put.security_token},
                       {"Authorization", "OSS " + put.access_key_id + ":" + signature}};
    request.body = *source;  // streamed: a recording may be far larger than memory should hold
    request.timeouts.connect = options.connect_timeout;
    request.timeouts.stall = options.stall_timeout;
    request.max_response_bytes = 1u << 20;  // an error document, never the object
    net::HttpClientOptions client_options;
    client_options.extra_ca_pem = std::move(options.extra_ca_pem);
    net::HttpClient client(std::move(client_options));
    auto response = co_await net::send_async(client, std::move(request));
    if (!response) {
        logging::error(kModule, "[sync_upload] OSS PUT {} failed before responding: {}", *url, response.error().text);
        co_return fail("OSS 上传网络错误：" + response.error().text);
    }
    if (response->status >= 200 && response->status <= 299) {
        logging::info(kModule, "[sync_upload] OSS PUT {} -> {} ({} bytes)", *url, status_text(response->status), size);
        co_return size;
    }
    // The lossy conversion keeps a body that is not valid UTF-8 printable, and the excerpt is
    // capped at kExcerptCharacters characters for both the log and the returned error.
    const std::string excerpt = first_characters(core::to_utf8_lossy(response->body), kExcerptCharacters);
    logging::error(kModule, "[sync_upload] OSS PUT {} -> {}: {}", *url, status_text(response->status), excerpt);
    co_return fail(fmt::format("OSS 上传失败 (HTTP {}): {}", response->status, excerpt));
}

}  // namespace quarn::sync_upload
