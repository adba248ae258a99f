#pragma once
// WebKit's media player loads no custom scheme, so media elements reach the local-media handler
// through this HTTP endpoint: the shared loopback server on 127.0.0.1 at an ephemeral port, every
// path under an unguessable per-run token, GET and HEAD only, keep-alive, file bodies through
// sendfile. The handler runs on the runtime's blocking pool.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_media/local_media.h"

namespace quarn::core {
class Runtime;
}

namespace quarn::net {
class HttpServer;
}

namespace quarn::host::gtk {

using MediaHandler = std::function<local_media::MediaResponse(std::string_view uri, const local_media::MediaHeaders& headers)>;

class LoopbackMediaServer {
public:
    // The handler runs on the runtime's blocking pool; the runtime must outlive the server.
    static Result<std::unique_ptr<LoopbackMediaServer>> start(core::Runtime& runtime, MediaHandler handler);
    ~LoopbackMediaServer();  // stops accepting, ends open connections and waits for them (bounded)

    // "http://127.0.0.1:<port>/<token>/": a local-media path (percent-encoded id) goes after it.
    const std::string& base_url() const { return m_base_url; }
    std::size_t open_connections() const;

    LoopbackMediaServer(std::unique_ptr<net::HttpServer> server, std::string base_url);

private:
    std::unique_ptr<net::HttpServer> m_server;
    std::string m_base_url;
};

}  // namespace quarn::host::gtk
