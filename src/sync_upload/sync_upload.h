#pragma once
// Uploads a stored recording's audio to object storage with a ticket the front end hands in (bucket,
// endpoint, object key and temporary credentials): one PUT signed with the service's header
// signature (HMAC-SHA1 over a canonical string), its body streamed from the file. The upload itself
// is a coroutine in sync_upload/upload.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quarn::json {
class Value;
}
namespace quarn::platform {
class Paths;
}

namespace quarn::sync_upload {

namespace fs = std::filesystem;

// The upload ticket; the secret is only ever the signing key.
struct SignedOssPut {
    std::string record_id;
    std::string bucket;
    std::string endpoint;
    std::string object_key;
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token;
    std::string content_type;
};
// All eight keys required ("struct SignedOssPut").
Result<void> decode(const json::Value& value, SignedOssPut& put);
// A value holding a line break would end a header or a line of the string to sign early:
// "上传凭证的 <key> 含有换行符", the first such field's JSON key.
Result<void> check_ticket(const SignedOssPut& put);

// The audio file of a `local-transcriptions` record: an existing regular file.
Result<fs::path> source_audio(const platform::Paths& paths, std::string_view record_id);
// Its size from the file's metadata.
Result<std::uint64_t> audio_size(const platform::Paths& paths, std::string_view record_id);

// "https://<bucket>.<endpoint>/" with the key's pieces ("/"-separated) as encoded path segments.
Result<std::string> object_url(std::string_view bucket, std::string_view endpoint, std::string_view object_key);
// The Date header's text: "Tue, 02 Jan 2024 03:04:05 GMT", English names whatever the locale.
std::string http_date(std::chrono::system_clock::time_point time);
// Base64 of the HMAC-SHA1, keyed with the secret, of the string to sign (PUT, no Content-MD5,
// content type, date, security token header, "/bucket/key" unencoded).
std::string sign_put(std::string_view access_key_secret, std::string_view content_type, std::string_view date,
                     std::string_view security_token, std::string_view bucket, std::string_view object_key);

}  // namespace quarn::sync_upload
