// Tool-call round trips per second from the official MCP SDK client (Node) against Quarn's desktop
// MCP endpoint, with a front end that answers at once through desktop_mcp_complete; beside them,
// in the same run and from the same client process, plain POSTs of the same body to an echo
// endpoint on the same loopback HTTP server helper (Beast), which does no MCP work at all.
//
//   bench_mcp [calls]   (default 2000)

#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.h"
#include "desktop_mcp/desktop_mcp.h"
#include "host/headless_window_host.h"
#include "net/http_server.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "shell/startup.h"
#include "support/free_port.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace quarn;
using Json = nlohmann::json;

namespace {

const std::string kClientDir = std::string(QUARN_SOURCE_DIR) + "/tests/desktop_mcp/client";

testing::Environment environment() {
    testing::Environment env;
    for (const char* name : {"PATH", "HOME", "TMPDIR"})
        if (const char* value = std::getenv(name)) env[name] = value;
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost";
    return env;
}

shell::ReplyOutcome call(const shell::Application& application, const std::string& command, Json body) {
    auto answered = std::make_shared<std::promise<shell::ReplyOutcome>>();
    auto future = answered->get_future();
    application.invoke_path.invoke(
        shell::Call{command, std::move(body), {}, "main",
                    shell::Reply(command, [answered](shell::ReplyOutcome outcome) { answered->set_value(std::move(outcome)); })},
        true);
    return future.get();
}

int run(int calls) {
    std::string pattern = (fs::temp_directory_path() / "quarn-mcp-bench-XXXXXX").string();
    const fs::path root = ::mkdtemp(pattern.data());
    auto runtime = std::make_shared<core::Runtime>();
    auto credentials = std::make_shared<platform::MemoryCredentialStore>();
    auto registry = std::make_shared<shell::Registry>();
    desktop_mcp::register_commands_with(*registry, *credentials);
    auto started = shell::start({.paths = platform::make_fixed_paths(root),
                                 .windows = std::make_shared<host::HeadlessWindowHost>(),
                                 .runtime = runtime,
                                 .registry = registry});
    if (!started) {
        std::cerr << "start-up failed: " << started.error() << "\n";
        return 1;
    }
    const shell::Application& application = *started;
    const std::uint16_t port = testing::free_port();
    auto configured = call(application, "desktop_mcp_configure", {{"enabled", true}, {"port", port}, {"rotate", false}});
    if (!configured.ok) {
        std::cerr << "configure failed: " << configured.json << "\n";
        return 1;
    }
    const std::string token = Json::parse(configured.json)["token"];
    // The front end: every request answered through the command, as a page's call would be.
    const Json result{{"content", Json::array({Json{{"type", "text"}, {"text", "note-1: the meeting starts at ten"}}})}};
    application.app.listen(std::string(desktop_mcp::kRequestEvent), [&](const host::EmittedEvent& event) {
        Json request = event.payload;
        runtime->spawn([&application, request, &result] {
            call(application, "desktop_mcp_complete", {{"requestId", request["requestId"]}, {"result", result}});
        });
    });
    auto echo = net::HttpServer::start(*runtime, [](net::ServerRequest request, net::Responder respond) {
        respond(net::ServerResponse::text(200, std::move(request.body), "application/json"));
    });
    if (!echo) {
        std::cerr << echo.error() << "\n";
        return 1;
    }

    auto installed = testing::run_program({"bash", std::string(QUARN_SOURCE_DIR) + "/scripts/npm-ci", kClientDir},
                                          environment(), "", std::chrono::minutes(5));
    if (installed.exit_code != 0) {
        std::cerr << "npm ci of " << kClientDir << " failed\n";
        return 1;
    }
    auto finished = testing::run_program({"node", kClientDir + "/mcp_client.mjs", "bench",
                                          fmt::format("http://127.0.0.1:{}/mcp", port), token,
                                          fmt::format("http://127.0.0.1:{}/echo", (*echo)->port()),
                                          std::to_string(calls)},
                                         environment(), "", std::chrono::minutes(10));
    (*echo)->stop();
    application.app.exit(0);
    shell::run_application(application);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    auto figures = Json::parse(finished.out, nullptr, false);
    if (finished.exit_code != 0 || figures.is_discarded()) {
        std::cerr << "the client failed: " << finished.out << "\n";
        return 1;
    }
    const double ours = figures["mcpPerSecond"], echo_rate = figures["echoPerSecond"];
    std::cout << fmt::format("{} sequential requests from one SDK client process\n", calls);
    std::cout << fmt::format("  MCP tools/call through Quarn and its front end: {:8.0f} round trips/s ({:.3f} ms each)\n",
                             ours, 1000.0 / ours);
    std::cout << fmt::format("  plain POST to the Beast echo endpoint:          {:8.0f} requests/s    ({:.3f} ms each)\n",
                             echo_rate, 1000.0 / echo_rate);
    std::cout << fmt::format("  ours / echo: {:.2f}\n", ours / echo_rate);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    return run(calls > 0 ? calls : 2000);
}
