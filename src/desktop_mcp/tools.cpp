// The ten read-only tools: the host lists them, forwards each call to the main window as
// `quarn-mcp-request`, and answers the agent client with what the front end hands back through
// `desktop_mcp_complete`.

#include "core/json.h"
#include "core/random.h"
#include "core/runtime.h"
#include "core/thread.h"
#include "desktop_mcp/endpoint.h"

namespace quarn::desktop_mcp {

// The stored tools document: names, descriptions and schemas are what agent clients show.
constexpr std::string_view kToolsDocument = R"json({"tools":[
{"name":"list_local_meetings","description":"Search local recordings by title.",
 "inputSchema":{"type":"object","properties":{"keyword":{"type":"string","maxLength":200},
  "limit":{"type":"integer","minimum":1,"maximum":100,"default":20}},"required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"get_local_meeting","description":"Read a local recording or transcript.",
 "inputSchema":{"type":"object","properties":{"id":{"type":"string","minLength":1,"maxLength":200},
  "content":{"type":"string","enum":["info","transcript","notes"],"default":"info"}},"required":["id"],
  "additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"list_local_notes","description":"Search local inspiration notes approved for AI context.",
 "inputSchema":{"type":"object","properties":{"keyword":{"type":"string","maxLength":200},
  "limit":{"type":"integer","minimum":1,"maximum":100,"default":20}},"required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"get_local_note","description":"Read a local inspiration note approved for AI context.",
 "inputSchema":{"type":"object","properties":{"id":{"type":"string","minLength":1,"maxLength":200}},
  "required":["id"],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"list_local_todos","description":"Read local todos.",
 "inputSchema":{"type":"object","properties":{"status":{"type":"string","enum":["all","open","done"],"default":"all"},
  "limit":{"type":"integer","minimum":1,"maximum":100,"default":20}},"required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},
{"name":"list_cloud_meetings","description":"Search the signed-in account cloud meetings.",
 "inputSchema":{"type":"object","properties":{"page":{"type":"integer","minimum":1,"maximum":1000,"default":1},
  "page_size":{"type":"integer","minimum":1,"maximum":100,"default":20},"keyword":{"type":"string","maxLength":200}},
  "required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},
{"name":"get_cloud_meeting","description":"Read the signed-in account meeting content.",
 "inputSchema":{"type":"object","properties":{"id":{"type":"string","minLength":1,"maxLength":200},
  "content":{"type":"string","enum":["info","summary","outline","transcript"],"default":"info"}},
  "required":["id"],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},
{"name":"list_cloud_todos","description":"Read the signed-in account cloud todos.",
 "inputSchema":{"type":"object","properties":{"page":{"type":"integer","minimum":1,"maximum":1000,"default":1},
  "page_size":{"type":"integer","minimum":1,"maximum":100,"default":20},
  "status":{"type":"string","enum":["all","open","done"],"default":"all"}},"required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},
{"name":"list_cloud_folders","description":"Read the signed-in account cloud folders.",
 "inputSchema":{"type":"object","properties":{},"required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},
{"name":"get_cloud_user","description":"Read the signed-in account profile without credentials.",
 "inputSchema":{"type":"object","properties":{},"required":[],"additionalProperties":false},
 "annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}}
]})json";

// A waiting call: the agent client's answer path, once. The entry in `pending` is what the front
// end's answer finds; the deadline and the client leaving take it out again.
struct PendingCall {
    // The responder is the only way to answer the agent client, and finish moves it out.
    PendingCall(Json id, net::Responder respond) : id(std::move(id)), respond(std::move(respond)) {}

    // Answers the agent client once; later calls do nothing.
    void finish(Json result) {
        std::optional<net::Responder> answer;
        {
            std::lock_guard lock(mutex);
            // Swapping under the mutex hands the responder to the first finish only; later ones
            // find it empty.
            answer.swap(respond);
            // Cancelled here so the timer does not outlive an answered call.
            deadline.cancel();
        }
        // The responder runs outside the mutex. A tool error is still HTTP 200 carrying a JSON-RPC
        // result.
        if (answer) (*answer)(json_response(200, jsonrpc_result(id, std::move(result))));
    }

    // The JSON-RPC id of the agent client's request, echoed in the answer.
    const Json id;
    std::mutex mutex;
    std::optional<net::Responder> respond;
    // Set by call_tool under this mutex after the call is already in `pending`.
    core::TimerHandle deadline;
    // Runs when the client leaves; kept last, so it goes first.
    std::optional<std::stop_callback<std::function<void()>>> on_abandoned;
};

namespace {

// Removes the entry if it is still this call's.
std::shared_ptr<PendingCall> remove_pending(DesktopMcpState& state, const std::string& request_id) {
    // Completion, the deadline, abandonment and take_pending each remove the entry under
    // state_lock. Whichever comes first gets the call, and the others get null.
    std::lock_guard lock(state.state_lock);
    auto found = state.inner.pending.find(request_id);
    if (found == state.inner.pending.end()) return nullptr;
    auto call = std::move(found->second);
    state.inner.pending.erase(found);
    return call;
}

Json tool_request_payload(const std::string& request_id, const std::string& name, const Json& params) {
    // A missing or non-object params, or one without arguments, gives an empty arguments object.
    Json arguments = params.is_object() && params.contains("arguments") ? params["arguments"] : Json::object();
    // Members in ascending order of their names, as every generic payload is written.
    Json payload = Json::object();
    payload["arguments"] = std::move(arguments);
    payload["name"] = name;
    payload["requestId"] = request_id;
    return payload;
}

}  // namespace

// Parsed again on every call. A constant that is not JSON panics rather than failing one request.
Json tools_document() {
    auto parsed = json::parse(kToolsDocument);
    if (!parsed) core::panic("the stored tools document is not JSON: " + parsed.error());
    return std::move(*parsed);
}

// A linear search. A non-array, or entries without a string name, never match.
bool is_listed_tool(const Json& tools, std::string_view name) {
    if (!tools.is_array()) return false;
    for (const auto& tool : tools)
        if (tool.is_object() && tool.contains("name") && tool["name"].is_string() &&
            tool["name"].get_ref<const std::string&>() == name)
            return true;
    return false;
}

void call_tool(const Json& id, const Json& message, const Config& admitted, const host::AppHandle& app,
               const std::shared_ptr<DesktopMcpState>& state, net::Responder respond, std::stop_token abandoned) {
    // Absent params become null, which leaves name empty.
    const Json params = message.contains("params") ? message["params"] : Json(nullptr);
    std::string name;
    if (params.is_object() && params.contains("name") && params["name"].is_string()) name = params["name"];
    // An unlisted or empty name is answered at once with JSON-RPC -32602 over HTTP 200; nothing
    // becomes pending.
    if (!is_listed_tool(tools_document()["tools"], name))
        return respond(json_response(200, jsonrpc_error(id, -32602, "Unknown tool")));

    // The key in `pending` and the requestId the front end must send back to complete_request.
    const std::string request_id = core::new_uuid_v4();
    std::shared_ptr<PendingCall> call;
    std::optional<net::ServerResponse> refused;
    {
        std::lock_guard lock(state->state_lock);
        const Config& live = state->inner.settings;
        // The token may have been rotated since the request was admitted.
        if (!live.enabled || live.token != admitted.token) {
            refused = json_response(401, Json{{"error", "MCP disabled or token changed"}});
        } else if (state->inner.pending.size() >= kMaxPending) {
            refused = json_response(429, Json{{"error", "Too many pending requests"}});
        } else {
            // respond is moved only on this branch, so on the refusal branches it is still whole
            // for the answer below.
            call = std::make_shared<PendingCall>(id, std::move(respond));
            state->inner.pending.emplace(request_id, call);
        }
    }
    // Refused calls never enter `pending`, so no deadline or abandonment callback is set for them.
    if (refused) return respond(std::move(*refused));

    // Weak, so a timer or callback still queued does not keep the state alive after it is dropped.
    std::weak_ptr<DesktopMcpState> weak_state = state;
    // A client that left needs no answer: its entry goes at once, so it never holds a place.
    {
        // The call can already be completed from another thread. Holding its mutex makes such a
        // finish wait until the deadline is set, and only then cancel it.
        std::lock_guard lock(call->mutex);
        // Removed on a worker: the entry's last owner may be the callback's own object. The runtime
        // outlives every connection, which end when the server stops at exit.
        core::Runtime* runtime = &app.runtime();
        // A stop_callback made for a token that has already been stopped runs at once, on this
        // thread. It only spawns the removal task, so it takes no lock here.
        call->on_abandoned.emplace(abandoned, std::function<void()>([runtime, weak_state, request_id] {
            runtime->spawn([weak_state, request_id] {
                auto state = weak_state.lock();
                // A call already completed or expired is not found, and nothing happens.
                if (auto gone = state ? remove_pending(*state, request_id) : nullptr) {
                    std::lock_guard lock(gone->mutex);
                    // An abandoned call is never answered. Only its timer is cancelled.
                    gone->deadline.cancel();
                }
            });
        }));
        // After kAnswerDeadline a call still pending is answered with kUnavailable, for example
        // when no window answers.
        call->deadline = app.runtime().schedule_after(kAnswerDeadline, [weak_state, request_id] {
            auto state = weak_state.lock();
            if (!state) return;
            if (auto expired = remove_pending(*state, request_id)) expired->finish(tool_error_result(kUnavailable));
        });
    }

    // Without a main window nobody answers, and the deadline ends the call.
    app.emit_to(kMainWindow, kRequestEvent, tool_request_payload(request_id, name, params));
}

// Moves every call out and empties the map. The callers shown hold state_lock and finish the calls
// after releasing it.
std::vector<std::shared_ptr<PendingCall>> take_pending(DesktopMcpInner& inner) {
    std::vector<std::shared_ptr<PendingCall>> calls;
    for (auto& [request_id, call] : inner.pending) calls.push_back(std::move(call));
    inner.pending.clear();
    return calls;
}

// Calls already answered ignore this, because finish does nothing a second time.
void answer_unavailable(const std::vector<std::shared_ptr<PendingCall>>& calls) {
    for (const auto& call : calls) call->finish(tool_error_result(kUnavailable));
}

Result<void> complete_request(std::string_view window_label, DesktopMcpState& state, const std::string& request_id,
                              const Json& answer) {
    // Only the main window may complete a call.
    if (window_label != kMainWindow) return fail(std::string(kNotMainWindow));
    std::shared_ptr<PendingCall> call;
    {
        std::lock_guard lock(state.state_lock);
        // While disabled, an answer is dropped and the command still succeeds.
        if (!state.inner.settings.enabled) return {};
        auto found = state.inner.pending.find(request_id);
        // An unknown id, or one already expired or abandoned, is not an error: a late answer is
        // just ignored.
        if (found == state.inner.pending.end()) return {};
        call = std::move(found->second);
        state.inner.pending.erase(found);
    }
    // Measured on compact JSON with invalid UTF-8 replaced, so the dump does not throw on bad
    // text.
    const bool too_large =
        answer.dump(-1, ' ', false, Json::error_handler_t::replace).size() > kMaxAnswerBytes;
    // An answer larger than kMaxAnswerBytes is replaced by a kTooLarge tool error.
    call->finish(too_large ? tool_error_result(kTooLarge) : answer);
    return {};
}

}  // namespace quarn::desktop_mcp
