#pragma once
// The WorkBuddy agent client. The front end speaks the service's protocols; the host carries them:
// ACP connections (an event stream whose bytes go to the front end through a channel, JSON-RPC
// messages posted on it), cloud resources fetched as text or bytes, artifacts saved to files, and
// the OpenAPI relay. Requests go only to the service's own HTTPS hosts, fixed at build time.
// Asio and curl stay out of this header.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "net/http_client.h"

namespace quarn::host {
class AppHandle;
}
namespace quarn::shell {
class Registry;
}

namespace quarn::workbuddy {

// The service's host names. A host is trusted when it is the web host, or a subdomain (at any
// depth) of one of the three domains; never a domain itself.
struct ServiceHosts {
    std::string web_host;
    std::string service_domain;
    std::string agent_domain;
    std::string sandbox_domain;
};
// The build's (QUARN_WORKBUDDY_* in CMake; placeholders under .invalid by default).
const ServiceHosts& built_in_hosts();

// Where the module's requests go and how its HTTP clients trust and reach the hosts: the built-in
// hosts through the system's CAs, or in tests a loopback server behind the hosts' names.
struct Service {
    ServiceHosts hosts = built_in_hosts();
    net::HttpClientOptions client;
};

inline constexpr std::string_view kLogModule = "workbuddy";
inline constexpr std::size_t kMaxRpcMessageBytes = 2'000'000;
// Fetched resources, saved artifacts, and the answers of posts and of the relay.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;
// Connections one window may hold open at once.
inline constexpr std::size_t kMaxConnectionsPerWindow = 16;

// The service's URL as the clients request it (normalised), when its scheme is https, its host
// trusted, it names no user or password and no port but 443. Fails with "invalid WorkBuddy URL"
// or "untrusted WorkBuddy cloud URL".
Result<std::string> check_trusted_url(const ServiceHosts& hosts, std::string_view url);

// One open ACP connection (acp_connections.cpp).
struct AcpConnection;

// The open connections by handle, each owned by the window that opened it. The lock is held for
// map work only, never across a network wait or a message to the front end.
class WorkBuddyAcpState {
public:
    static constexpr std::string_view kStateName = "WorkBuddyAcpState";

    explicit WorkBuddyAcpState(Service service = {});
    ~WorkBuddyAcpState();
    WorkBuddyAcpState(const WorkBuddyAcpState&) = delete;
    WorkBuddyAcpState& operator=(const WorkBuddyAcpState&) = delete;

    const Service& service() const { return m_service; }
    // How many connections are open, of one window or of all.
    std::size_t open_connections(std::string_view owner = {});
    // Ends every connection without a word on its channel (at exit).
    void close_all();

    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<AcpConnection>> connections;

private:
    Service m_service;
};

// Ends every connection that the window opened (its page, and so its channels, are gone); other
// windows' connections go on. Returns at once: the release runs on the runtime.
void release_window_connections(const host::AppHandle& app, std::string label);

// Writes the bytes to `path` through a temporary sibling, synced and renamed over it: a failure
// leaves an existing file as it was. The folder must exist. Fails with "WorkBuddy artifact could
// not be saved". Blocks: for the blocking pool.
Result<void> write_artifact(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The commands and the managed state, reaching `service` (the built-in one through register_commands).
void register_commands_with(shell::Registry& registry, Service service);

}  // namespace quarn::workbuddy
