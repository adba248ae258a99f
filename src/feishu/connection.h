#pragma once
// Inside the module: one long connection, from the endpoint request until it ends. The session
// calls it again after every end that is not final. Pulls in Asio.

#include <string>

#include "core/async.h"
#include "feishu/api.h"
#include "feishu/feishu.h"
#include "host/host.h"

namespace quarn::feishu::ws {

struct ConnectionOutcome {
    enum class Kind {
        stopped,    // the bot was stopped or restarted: the session ends quietly
        fatal,      // the platform refused the bot: `error` is published and the session ends
        reconnect,  // every other end: the session waits and tries again
    };
    Kind kind = Kind::reconnect;
    std::string error;
};

// Publishes "online" once connected and changes no other state. A stop of `ticket` ends it at
// once; nothing is acknowledged or emitted after that.
core::Task<ConnectionOutcome> run_connection(host::AppHandle app, std::shared_ptr<FeishuHandle> handle,
                                             FeishuApiClient client, std::string bot_open_id, FeishuHandle::Ticket ticket);

}  // namespace quarn::feishu::ws
