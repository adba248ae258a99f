#pragma once
// WebKit's media player loads no custom scheme, so media elements reach the local-media handler
// through this HTTP endpoint: 127.0.0.1 on an ephemeral port, every path under an unguessable
// per-run token, nothing else served. One thread per connection, one request per connection.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "local_media/local_media.h"

namespace quarn::host::gtk {

using MediaHandler = std::function<local_media::MediaResponse(std::string_view uri, const local_media::MediaHeaders& headers)>;

class LoopbackMediaServer {
public:
    static Result<std::unique_ptr<LoopbackMediaServer>> start(MediaHandler handler);
    ~LoopbackMediaServer();  // stops accepting, ends open connections and waits for them (bounded)

    // "http://127.0.0.1:<port>/<token>/": a local-media path (percent-encoded id) goes after it.
    const std::string& base_url() const { return m_base_url; }

    struct State;
    explicit LoopbackMediaServer(std::shared_ptr<State> state, std::string base_url);

private:
    std::shared_ptr<State> m_state;
    std::string m_base_url;
};

}  // namespace quarn::host::gtk
