/*
 * Answers one local-media request: the id is taken from the URI, resolved to a path, and opened as
 * a regular file, then the whole file or one requested byte range is streamed from it. A failure
 * at any step before the body gives an empty-bodied 404, and a body that cannot be set up gives a
 * 500. Every response, failed or not, carries the open access-control header.
 */
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "local_media/local_media_parts.h"

namespace quarn::local_media {
namespace {


// The reason of a failure is dropped: the page learns only the status.
MediaResponse empty_response(int status) {
    return MediaResponse{status, {{"access-control-allow-origin", "*"}}, 0, nullptr};
}

std::optional<std::string_view> range_header(const MediaHeaders& headers) {
    for (const auto& [name, value] : headers)
        if (name.size() == 5 && strncasecmp(name.c_str(), "range", 5) == 0) return value;
    return std::nullopt;
}

// Opened without following the caller into a FIFO's wait; only regular files are media.
core::UniqueFd open_regular_file(const fs::path& path, std::uint64_t& size) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; fstat then refuses
    // anything that is not a regular file. On failure the fd is empty and `size` is left as it
    // was.
    core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    size = static_cast<std::uint64_t>(info.st_size);
    return fd;
}

}  // namespace

MediaResponse serve_local_media(const platform::Paths& paths, std::string_view uri, const MediaHeaders& request_headers) {
    auto id = parse_media_id(uri);
    if (!id) return empty_response(404);
    auto path = resolve_media_path(paths, *id);
    if (!path) return empty_response(404);
    std::uint64_t size = 0;
    core::UniqueFd fd = open_regular_file(*path, size);
    if (!fd) return empty_response(404);

    MediaResponse response = empty_response(200);
    response.headers.emplace_back("content-type", std::string(content_type_for(*path)));
    response.headers.emplace_back("accept-ranges", "bytes");
    // An empty file has no byte to range over: it is answered whole.
    if (size == 0) {
        response.headers.emplace_back("content-length", "0");
        return response;
    }
    // The span is inclusive at both ends: first 100 and last 199 give a length of 100 and the
    // content-range "bytes 100-199/size".
    const Span span = span_for_range(range_header(request_headers), size);
    const std::uint64_t length = span.last - span.first + 1;
    auto body = open_file_body(std::move(fd), span.first, length);
    // open_file_body reads the first piece before returning, so a file that cannot be read turns
    // into a 500 here rather than failing in the middle of the transfer.
    if (!body) return empty_response(500);
    response.body = std::move(*body);
    response.content_length = length;
    response.headers.emplace_back("content-length", fmt::format("{}", length));
    if (span.is_range) {
        response.status = 206;
        response.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", span.first, span.last, size));
    }
    return response;
}

}  // namespace quarn::local_media
