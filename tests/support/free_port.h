#pragma once
// A TCP port on 127.0.0.1 that nothing listens on, for peers that must be told their port.

#include <cstdint>

namespace quarn::testing {

// The port the system handed to a socket bound to port 0 and closed again; another process can
// take it in between, so a peer that fails to bind should be started again with a new one.
std::uint16_t free_port();

}  // namespace quarn::testing
