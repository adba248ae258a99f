#pragma once
// Inside the module: creating the bot's app by device authorisation. Begin asks the accounts
// service for a device code and gives the front end the verification page to open; each poll is
// one exchange (two after a switch to the Lark service) and the caller paces them. Pulls in Asio.

#include <cstdint>
#include <optional>
#include <string>

#include "core/async.h"
#include "feishu/feishu.h"
#include "host/host.h"

namespace quarn::feishu::registration {

inline constexpr std::string_view kPath = "/oauth/v1/app/registration";

struct BeginResult {
    std::string url;
    std::uint64_t expires_in_secs = 600;
    std::uint64_t interval_secs = 5;
};
// url, expiresInSecs, intervalSecs, in this order.
OrderedJson to_json(const BeginResult& result);

struct PollResult {
    std::string status;  // pending, success, denied, expired, failed
    std::uint64_t interval_secs = 0;
    std::optional<std::string> error;
    std::optional<FeishuConfig> config;
};
// status, intervalSecs, error, config, in this order; every key written.
OrderedJson to_json(const PollResult& result);

core::Task<Result<BeginResult>> begin(std::shared_ptr<FeishuHandle> handle, std::optional<std::string> name,
                                      std::optional<std::string> description);
core::Task<Result<PollResult>> poll(host::AppHandle app, std::shared_ptr<FeishuHandle> handle);
void cancel(FeishuHandle& handle);

}  // namespace quarn::feishu::registration
