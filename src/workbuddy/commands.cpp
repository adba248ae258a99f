// The WorkBuddy commands and the managed connection state.

#include "shell/async_commands.h"
#include "shell/shell.h"
#include "workbuddy/operations.h"

namespace quarn::workbuddy {
namespace {

using shell::Invocation;

// The one key every ACP command passes to look up the shared WorkBuddyAcpState, so open, post and
// close all reach the same connection map.
constexpr std::string_view kStateKey = "state";

// Kept by the running services: at exit every connection ends before the runtime does, which also
// lets go of the application handle that each connection's channel holds.
class ConnectionsAtExit {
public:
    // Holds the state only weakly, so keeping this object among the running services does not by
    // itself keep the connection map alive.
    explicit ConnectionsAtExit(std::weak_ptr<WorkBuddyAcpState> state) : m_state(std::move(state)) {}
    ~ConnectionsAtExit() {
        // Connections are closed only if the state still exists when this object is destroyed;
        // once every owner has dropped it, lock yields null and nothing runs.
        if (auto state = m_state.lock()) state->close_all();
    }

private:
    std::weak_ptr<WorkBuddyAcpState> m_state;
};

// Wraps an error already in hand in a coroutine, so a lambda that otherwise returns an operation's
// Task can return the same type when a lookup or decode fails.
core::Task<Result<Json>> failed(std::string text) { co_return fail(std::move(text)); }

}  // namespace

// The three ACP commands share the provided state and tie each connection to the calling window's
// label, while the cloud and relay commands use the captured service directly.
void register_commands_with(shell::Registry& registry, Service service) {
    registry.provide_state<WorkBuddyAcpState>([service](const host::AppHandle& app) {
        auto state = std::make_shared<WorkBuddyAcpState>(service);
        // The cleanup object is registered only when the application has RunningServices;
        // otherwise the state is returned without any close-at-exit step.
        if (auto services = app.state<shell::RunningServices>()) services->keep(std::make_shared<ConnectionsAtExit>(state));
        return state;
    });
    // Validates the record type by running the full relay decode and discarding the result, so it
    // accepts exactly what workbuddy_openapi accepts.
    registry.provide_record_decoder("WorkBuddyRelayRequest", [](const json::Json& value) -> Result<void> {
        TRY(relay_request_of(value));
        return {};
    });

    shell::bind_task(registry, "workbuddy_acp_open", [](Invocation call) {
        auto state = call.state<WorkBuddyAcpState>(kStateKey);
        if (!state) return failed(std::move(state).error());
        // The owner is the window label, which post, close and the per-window release later match
        // against.
        return open_connection(call.app().runtime(), std::move(*state), call.window_label(), call.text("url"),
                               call.text("token"), call.channel("onEvent"));
    });
    shell::bind_task(registry, "workbuddy_acp_post", [](Invocation call) {
        auto state = call.state<WorkBuddyAcpState>(kStateKey);
        if (!state) return failed(std::move(state).error());
        return post_message(std::move(*state), call.window_label(), call.text("handle"), call.text("body"));
    });
    // Bound as a plain command because close_connection returns a Result rather than a task; TRY
    // returns the state lookup error early.
    registry.bind("workbuddy_acp_close", [](Invocation& call) -> Result<Json> {
        auto state = TRY(call.state<WorkBuddyAcpState>(kStateKey));
        return close_connection(*state, call.window_label(), call.text("handle"));
    });
    shell::bind_task(registry, "workbuddy_cloud_resource", [service](Invocation call) {
        return fetch_resource(service, call.text("url"), call.text("token"), call.boolean("binary"));
    });
    shell::bind_task(registry, "workbuddy_cloud_save_bytes", [](Invocation call) {
        // save_artifact takes an owned vector, so the bytes are copied out of the invocation
        // before the task is created.
        const shell::Bytes& bytes = call.bytes("bytes");
        return save_artifact(call.app(), std::vector<std::uint8_t>(bytes.begin(), bytes.end()), call.text("path"));
    });
    shell::bind_task(registry, "workbuddy_openapi", [service](Invocation call) {
        // The request is decoded before any network work, so a missing path, method or accessToken
        // fails here with the decoder's text.
        auto request = relay_request_of(call.json("req"));
        if (!request) return failed(std::move(request).error());
        return relay(service, std::move(*request));
    });
}

// Uses a default Service, whose hosts come from built_in_hosts().
void register_commands(shell::Registry& registry) { register_commands_with(registry, Service{}); }

}  // namespace quarn::workbuddy
