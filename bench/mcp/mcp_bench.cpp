// Tool-call round trips per second from the official MCP SDK client (Node) against Quarn's desktop
// MCP endpoint, with a front end that answers at once through desktop_mcp_complete; beside them,
// in the same run and from the same client process, the same calls against a minimal server of
// the MCP SDK itself answering the same result over streamable HTTP (the reference), and plain
// POSTs of the same body to an echo endpoint on the loopback HTTP server helper (Beast), which
// does no MCP work at all (the transport's floor).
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
#include "harness/harness.h"
#include "host/headless_window_host.h"
#include "net/http_server.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "shell/startup.h"
#include "support/free_port.h"
#include "support/mcp_sdk_client.h"

namespace fs = std::filesystem;
using namespace quarn;
using Json = nlohmann::json;

namespace {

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
    // The SDK as the lock file pins it, for the client and the reference server.
    if (!testing::install_mcp_client()) {
        std::cerr << "npm ci of " << testing::mcp_client_dir() << " failed\n";
        return 1;
    }
    auto scratch = bench::ScratchDir::make("quarn-mcp-bench");
    if (!scratch) {
        std::cerr << scratch.error() << "\n";
        return 1;
    }
    const fs::path root = scratch->path();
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
    auto echo = net::HttpServer::start([](net::ServerRequest request, net::Responder respond) {
        respond(net::ServerResponse::text(200, std::move(request.body), "application/json"));
    });
    if (!echo) {
        std::cerr << echo.error() << "\n";
        return 1;
    }

    // The SDK's own server in a process of its own, as an agent's tool server would run.
    testing::RunningProgram reference;
    const auto reference_port =
        reference.start({"node", testing::mcp_client_dir() + "/reference_server.mjs", result.dump()},
                        testing::mcp_client_environment(), std::chrono::seconds(20));
    if (!reference_port) {
        std::cerr << "the SDK's reference server did not start\n";
        return 1;
    }

    auto finished = testing::run_mcp_client({"bench", fmt::format("http://127.0.0.1:{}/mcp", port), token,
                                             fmt::format("http://127.0.0.1:{}/mcp", *reference_port),
                                             fmt::format("http://127.0.0.1:{}/echo", (*echo)->port()),
                                             std::to_string(calls)},
                                            std::chrono::minutes(10));
    (*echo)->stop();
    reference.stop();
    application.app.exit(0);
    shell::run_application(application);
    auto figures = Json::parse(finished.out, nullptr, false);
    if (finished.exit_code != 0 || figures.is_discarded()) {
        std::cerr << "the client failed: " << finished.out << "\n";
        return 1;
    }
    const double ours = figures["mcpPerSecond"], reference_rate = figures["referencePerSecond"],
                 echo_rate = figures["echoPerSecond"];
    const int timed = figures["calls"];
    auto line = [](std::string_view what, double rate) {
        return fmt::format("  {:<58} {:8.0f} /s  ({:.3f} ms each)\n", what, rate, 1000.0 / rate);
    };
    std::cout << fmt::format("{} sequential tools/call from one SDK client process (two interleaved halves each)\n", timed);
    std::cout << line("Quarn's endpoint, answered through desktop_mcp_complete", ours);
    std::cout << line("reference: the MCP SDK's own server (Node, same result)", reference_rate);
    std::cout << line("floor: plain POST of the same body to a Beast echo", echo_rate);
    std::cout << fmt::format("  Quarn / reference: {:.2f} (above 1: Quarn answers more calls per second)\n",
                             ours / reference_rate);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    return run(calls > 0 ? calls : 2000);
}
