/*
 * Finds the node MCP client under the source tree, builds a narrow environment for it, and runs
 * npm-ci or the client script through run_program within a time limit.
 */
#include "support/mcp_sdk_client.h"

#include <cstdlib>

namespace quarn::testing {

std::string mcp_client_dir() { return std::string(QUARN_SOURCE_DIR) + "/tests/desktop_mcp/client"; }

Environment mcp_client_environment() {
    Environment env;
    // Only these variables pass through from this process; the child sees nothing else of it.
    for (const char* name : {"PATH", "HOME", "TMPDIR", "npm_config_cache"})
        if (const char* value = std::getenv(name)) env[name] = value;
    // Straight to 127.0.0.1, whatever proxy the machine names.
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
    return env;
}

bool install_mcp_client() {
    // The install counts as done only on exit code 0 within five minutes.
    return run_program({"bash", std::string(QUARN_SOURCE_DIR) + "/scripts/npm-ci", mcp_client_dir()},
                       mcp_client_environment(), "", std::chrono::minutes(5))
               .exit_code == 0;
}

Finished run_mcp_client(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    std::vector<std::string> argv{"node", mcp_client_dir() + "/mcp_client.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, mcp_client_environment(), "", limit);
}

}  // namespace quarn::testing
