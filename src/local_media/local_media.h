#pragma once
// The local-media scheme: the front end names local audio and images by id, and the host answers
// with the file, or one byte range of it, streamed from disk. A plain function from (URI, request
// headers) to (status, headers, body) so that any transport (WebKit's scheme, the loopback HTTP
// endpoint for media elements) registers it as it is. Blocking: run it off the event loop.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "net/body_source.h"

namespace quarn::platform {
class Paths;
}

namespace quarn::local_media {

using MediaHeaders = std::vector<std::pair<std::string, std::string>>;

// The response body, read from the file piece by piece; it hands over what it has not yielded
// yet as a file range, so an HTTP transport can send it with sendfile(2). A read
// error means the file can no longer be read (it shrank or failed): the transport aborts.
using MediaBody = net::BodySource;

struct MediaResponse {
    int status = 404;
    MediaHeaders headers;              // lower-case names, in sending order
    std::uint64_t content_length = 0;  // bytes the body yields
    std::unique_ptr<MediaBody> body;   // null for an empty body
};

// Never fails: every failure is a 404 or 500 with an empty body.
MediaResponse serve_local_media(const platform::Paths& paths, std::string_view uri, const MediaHeaders& request_headers);

// Whether a transcription record's trackManifest lists a track with this file name; only such a
// track is ever served or addressed.
bool manifest_lists_track(const nlohmann::json& record, std::string_view file);

}  // namespace quarn::local_media
