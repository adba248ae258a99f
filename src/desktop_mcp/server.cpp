// The server's lifecycle: the start at launch, reconfiguration by the main window, and the stop at
// exit. The lifecycle lock makes them run one after the other; the state lock is taken after it.

#include "core/runtime.h"
#include "desktop_mcp/endpoint.h"
#include "logging/logging.h"
#include "platform/paths.h"

namespace quarn::desktop_mcp {
namespace {

bool running(const DesktopMcpInner& inner) { return inner.server && inner.server->accepting(); }

}  // namespace

bool server_running(DesktopMcpState& state) {
    std::lock_guard lock(state.state_lock);
    return running(state.inner);
}

void spawn_server(const host::AppHandle& app) {
    auto state = app.state<DesktopMcpState>();
    if (!state) return;
    // Binding, the settings file and the credential store may all wait: the blocking pool.
    app.runtime().spawn_blocking([state, app] { start(state, app); });
}

void start(const std::shared_ptr<DesktopMcpState>& state, const host::AppHandle& app) {
    auto loaded = load_settings(*state, app.paths());
    if (!loaded) logging::warn("desktop_mcp", "Local MCP settings cannot be used: {}", loaded.error());
    if (!loaded || !loaded->enabled) return;
    if (apply_settings(state, app, true, loaded->port, false)) return;
    {
        // The file keeps enabled, so the next launch tries again.
        std::lock_guard lock(state->state_lock);
        state->inner.settings.enabled = false;
    }
    logging::warn("desktop_mcp", "Local MCP could not start; check its port in settings");
}

Result<Config> apply_settings(const std::shared_ptr<DesktopMcpState>& state, const host::AppHandle& app, bool enabled,
                              std::uint16_t port, bool rotate) {
    if (port == 0) return fail("MCP port must be between 1 and 65535");
    std::lock_guard lifecycle(state->lifecycle_lock);
    auto settings = load_settings(*state, app.paths());
    // A lost token is what a new one mends; the rest of the settings come with the call.
    if (!settings && rotate && settings.error() == kTokenMissing) settings = Config{.enabled = false, .port = port};
    Config loaded = TRY(std::move(settings));

    bool continues = false;
    {
        std::lock_guard lock(state->state_lock);
        if (state->inner.closed) return fail("MCP state unavailable");
        // A server whose accept loop ended does not continue: the same port is bound afresh.
        continues = enabled && loaded.port == port && running(state->inner);
    }
    std::unique_ptr<net::HttpServer> bound;
    if (enabled && !continues) {
        auto listening = listen(app, state, port);
        if (!listening) return fail("MCP port is already in use");
        bound = std::move(*listening);
    }

    Config next = loaded;
    next.enabled = enabled;
    next.port = port;
    if (rotate) next.token = generate_token();
    TRY(write_settings(app.paths(), state->credentials(), next, loaded.token));

    std::unique_ptr<net::HttpServer> replaced;
    std::vector<std::shared_ptr<PendingCall>> waiting;
    {
        std::lock_guard lock(state->state_lock);
        if (!continues) replaced = std::move(state->inner.server);
        waiting = take_pending(state->inner);
        state->inner.settings = next;
        if (bound) state->inner.server = std::move(bound);
    }
    // Outside the state lock: connections that end take it to drop their waiting calls.
    answer_unavailable(waiting);
    if (replaced) replaced->stop();
    return next;
}

void stop_server(DesktopMcpState& state) {
    std::lock_guard lifecycle(state.lifecycle_lock);
    std::unique_ptr<net::HttpServer> server;
    std::vector<std::shared_ptr<PendingCall>> waiting;
    {
        std::lock_guard lock(state.state_lock);
        state.inner.closed = true;
        server = std::move(state.inner.server);
        waiting = take_pending(state.inner);
    }
    answer_unavailable(waiting);
    if (server) server->stop();
}

}  // namespace quarn::desktop_mcp
