#pragma once
// The official MCP client SDK (npm, pinned by the lock file in tests/desktop_mcp/client) as an
// agent client: tests/desktop_mcp/client/mcp_client.mjs run by node, and the SDK's own server
// beside it for the benchmark.

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace quarn::testing {

// The folder of the client's scripts and lock file.
std::string mcp_client_dir();
// PATH, HOME, TMPDIR and npm's cache from this process, and no proxy for the loopback host.
Environment mcp_client_environment();
// Installs the SDK from the lock file (only when it changed since the last install); false when
// it cannot be had.
bool install_mcp_client();
// Runs `node mcp_client.mjs <args...>` within `limit`.
Finished run_mcp_client(const std::vector<std::string>& args, std::chrono::milliseconds limit);

}  // namespace quarn::testing
