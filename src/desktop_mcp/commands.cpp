// The desktop MCP server's managed state, commands and start-up step.

#include "core/runtime.h"
#include "desktop_mcp/desktop_mcp.h"
#include "shell/shell.h"
#include "store/secrets.h"

namespace quarn::desktop_mcp {
namespace {

using shell::Invocation;

constexpr std::string_view kStateKey = "state";

// Kept by the running services: at exit the server stops before the runtime does, and the
// handle it holds no longer keeps the application alive.
class ServerAtExit {
public:
    explicit ServerAtExit(std::weak_ptr<DesktopMcpState> state) : m_state(std::move(state)) {}
    ~ServerAtExit() {
        if (auto state = m_state.lock()) stop_server(*state);
    }

private:
    std::weak_ptr<DesktopMcpState> m_state;
};

Result<void> start_server(const host::AppHandle& app) {
    if (!app.state<DesktopMcpState>()) return fail("the desktop MCP state is not managed");
    spawn_server(app);
    return {};
}

}  // namespace

void register_commands_with(shell::Registry& registry, platform::CredentialStore& credentials) {
    registry.provide_state<DesktopMcpState>([&credentials](const host::AppHandle& app) {
        auto state = std::make_shared<DesktopMcpState>(credentials);
        // Whoever binds a server (the start at launch, or a configuration in a one-off call), it
        // ends at exit.
        if (auto services = app.state<shell::RunningServices>()) services->keep(std::make_shared<ServerAtExit>(state));
        return state;
    });
    registry.bind("desktop_mcp_get", [](Invocation& call) -> Result<Json> {
        auto state = TRY(call.state<DesktopMcpState>(kStateKey));
        Config config = TRY(settings_for_window(call.window_label(), *state, call.app().paths()));
        return to_json(config);
    });
    registry.bind_deferred("desktop_mcp_configure", [](Invocation call, shell::Completion done) {
        auto state = call.state<DesktopMcpState>(kStateKey);
        if (!state) return done(fail(std::move(state).error()));
        if (call.window_label() != kMainWindow) return done(fail(std::string(kNotMainWindow)));
        // Binding and writing the settings may wait: the blocking pool, in the lifecycle lock's turn.
        auto& runtime = call.app().runtime();
        runtime.spawn_blocking([call = std::move(call), state = std::move(*state), done = std::move(done)] {
            auto applied = apply_settings(state, call.app(), call.boolean("enabled"), call.port("port"),
                                          call.boolean("rotate"));
            done(applied ? Result<Json>(to_json(*applied)) : fail(std::move(applied).error()));
        });
    });
    registry.bind("desktop_mcp_complete", [](Invocation& call) -> Result<Json> {
        auto state = TRY(call.state<DesktopMcpState>(kStateKey));
        TRY(complete_request(call.window_label(), *state, call.text("requestId"), call.json("result")));
        return nullptr;
    });
    registry.provide_setup_step(shell::SetupStep::desktop_mcp_server, start_server);
}

void register_commands(shell::Registry& registry) { register_commands_with(registry, secrets::credential_store()); }

}  // namespace quarn::desktop_mcp
