#include "gtk_host/loopback_media_server.h"

#include <fmt/format.h>

#include "core/random.h"
#include "core/runtime.h"
#include "net/http_server.h"

namespace quarn::host::gtk {
namespace {

// A media element asks for nothing but the file; anything larger is not one of ours.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// Request bodies are capped at 4 KiB, and only GET and HEAD get past the method check, so a body
// is never used.
constexpr std::uint64_t kBodyLimit = 4 * 1024;

// The token is compared in constant time, so the time taken says nothing about it.
bool has_token_prefix(std::string_view target, std::string_view prefix) {
    // The size check comes first, so substr never runs past the end, and a shorter target fails
    // without a comparison.
    return target.size() >= prefix.size() && core::constant_time_equal(target.substr(0, prefix.size()), prefix);
}

net::ServerResponse empty(int status) {
    net::ServerResponse response;
    response.status = status;
    return response;
}

net::ServerResponse from_media(local_media::MediaResponse media) {
    net::ServerResponse response;
    response.status = media.status;
    response.headers = std::move(media.headers);
    response.source = std::move(media.body);
    // A length is kept only when there is a body to send; with no source the length is zero,
    // whatever the handler reported.
    response.source_length = response.source ? media.content_length : 0;
    return response;
}

}  // namespace

LoopbackMediaServer::LoopbackMediaServer(std::unique_ptr<net::HttpServer> server, std::string base_url)
    : m_server(std::move(server)), m_base_url(std::move(base_url)) {}

LoopbackMediaServer::~LoopbackMediaServer() = default;

std::size_t LoopbackMediaServer::open_connections() const { return m_server->open_connections(); }

Result<std::unique_ptr<LoopbackMediaServer>> LoopbackMediaServer::start(core::Runtime& runtime, MediaHandler handler) {
    // A new token at each start means a URL from an earlier run gets 404.
    const std::string prefix = fmt::format("/{}/", core::random_hex(32));
    // The handler sees the target with the token removed but its slash kept: with the prefix
    // "/t/", the target "/t/42" becomes "/42".
    auto serve = [&runtime, prefix, handler = std::move(handler)](net::ServerRequest request, net::Responder respond) {
        if (request.method != "GET" && request.method != "HEAD") return respond(empty(405));
        // The method is checked before the token, so a wrong method gets 405 even when the token
        // is wrong too.
        if (!has_token_prefix(request.target, prefix)) return respond(empty(404));
        local_media::MediaHeaders headers;
        // Range is the only request header passed on to the handler.
        if (auto range = request.header("range")) headers.emplace_back("range", *range);
        // The handler reads records and opens files: the blocking pool's work.
        runtime.spawn_blocking([handler, uri = request.target.substr(prefix.size() - 1), headers = std::move(headers),
                                respond = std::make_shared<net::Responder>(std::move(respond))] {
            (*respond)(from_media(handler(uri, headers)));
        });
    };
    net::HttpServerOptions options;
    options.max_header_bytes = kHeaderLimit;
    options.max_body_bytes = kBodyLimit;
    auto server = net::HttpServer::start(std::move(serve), options);
    if (!server) return fail(fmt::format("media endpoint: {}", server.error()));
    // The prefix already begins and ends with a slash, so the base URL ends in "/<token>/".
    auto base = fmt::format("http://127.0.0.1:{}{}", (*server)->port(), prefix);
    return std::make_unique<LoopbackMediaServer>(std::move(*server), std::move(base));
}

}  // namespace quarn::host::gtk
