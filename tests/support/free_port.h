#pragma once
// Ports on 127.0.0.1 for tests: one that nothing listens on, for peers that must be told their
// port, and a listener that never answers, for time-outs.

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::testing {

// The port the system handed to a socket bound to port 0 and closed again; another process can
// take it in between, so a peer that fails to bind should be started again with a new one.
std::uint16_t free_port();

// Listens and never accepts: a client's TCP connect succeeds and then nothing ever arrives. Given
// a port, it holds that one (port() is 0 when it was taken), so that nothing else can listen there.
class SilentListener {
public:
    explicit SilentListener(std::uint16_t port = 0);
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::uint16_t port() const { return m_port; }
    // "<scheme>://127.0.0.1:<port>/".
    std::string url(std::string_view scheme) const;

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

}  // namespace quarn::testing
