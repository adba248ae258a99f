// ACP connections: the event stream opened for a window and forwarded to its channel piece by
// piece, the JSON-RPC messages posted on it, and its end by close, by its window's release, or on
// its own. A connection lives in the state's map from the moment its stream is up until one of
// these removes it; whoever removes it decides what the channel hears last.

#include <limits>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/random.h"
#include "core/runtime.h"
#include "logging/logging.h"
#include "net/http_async.h"
#include "workbuddy/operations.h"

namespace quarn::workbuddy {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kConnectionTimedOut = "WorkBuddy connection timed out";
constexpr std::string_view kConnectionFailed = "WorkBuddy connection failed";
constexpr std::string_view kConnectionIdMissing = "WorkBuddy ACP connection ID missing";
constexpr std::string_view kConnectionLimit = "WorkBuddy connection limit reached";
constexpr std::string_view kRpcTooLarge = "WorkBuddy RPC request too large";
constexpr std::string_view kInvalidRpc = "invalid WorkBuddy RPC request";
constexpr std::string_view kInvalidRpcVersion = "invalid WorkBuddy RPC version";
constexpr std::string_view kConnectionClosed = "WorkBuddy connection closed";
constexpr std::string_view kOwnerMismatch = "WorkBuddy connection owner mismatch";
constexpr std::string_view kSubmissionFailed = "WorkBuddy RPC submission failed";
constexpr std::string_view kResponseUnreadable = "WorkBuddy RPC response unreadable";
constexpr std::string_view kInterrupted = "WorkBuddy connection interrupted";

// The head of the event stream must come within this; the stream itself may last for ever.
constexpr auto kHeadLimit = 20s;
constexpr auto kConnectLimit = 20s;
constexpr auto kPostLimit = 60s;

// A bearer header; tokens never reach a log line (nothing here logs headers).
std::string bearer(std::string_view token) { return fmt::format("Bearer {}", token); }

// A header value the service may send: tabs and visible ASCII only.
bool is_visible_ascii(std::string_view text) {
    for (unsigned char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

Json chunk_message(std::string_view piece) {
    Json message;
    message["kind"] = "chunk";
    message["bytes"] = Json::binary(std::vector<std::uint8_t>(piece.begin(), piece.end()));
    return message;
}

Json error_message() {
    Json message;
    message["kind"] = "error";
    message["message"] = kInterrupted;
    return message;
}

Json closed_message() { return Json{{"kind", "closed"}}; }

}  // namespace

// The forwarding task's abort handle. Once aborted, the task sends nothing more: a send and the
// abort take the same lock.
class StreamTask {
public:
    explicit StreamTask(std::shared_ptr<net::HttpBodyStream> body) : m_body(std::move(body)) {}

    void abort() {
        {
            std::lock_guard guard(m_mutex);
            m_aborted = true;
        }
        m_body->cancel();
    }
    bool aborted() {
        std::lock_guard guard(m_mutex);
        return m_aborted;
    }
    // False when aborted or the channel took no more.
    bool send(const host::Channel& channel, const Json& message) {
        std::lock_guard guard(m_mutex);
        return !m_aborted && channel.send(message).has_value();
    }

private:
    std::shared_ptr<net::HttpBodyStream> m_body;
    std::mutex m_mutex;
    bool m_aborted = false;
};

struct AcpConnection {
    std::string url;
    std::string token;
    std::string connection_id;
    std::string owner_label;
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<StreamTask> stream_task;
};

namespace {

// Removes the handle's entry if it is still this task's: then the task ends the connection itself.
bool take_own_entry(WorkBuddyAcpState& state, const std::string& handle, const StreamTask* task) {
    std::lock_guard guard(state.lock);
    auto found = state.connections.find(handle);
    if (found == state.connections.end() || found->second->stream_task.get() != task) return false;
    state.connections.erase(found);
    return true;
}

// The body of a connection's forwarding task: every piece as it arrives, then how it ended. The
// state is held weakly: a connection never keeps the state alive.
core::Task<void> forward_event_stream(std::shared_ptr<net::HttpBodyStream> body, host::Channel channel,
                                      std::weak_ptr<WorkBuddyAcpState> state, std::string handle,
                                      std::shared_ptr<StreamTask> task) {
    for (;;) {
        auto piece = co_await net::read_async(*body);
        if (task->aborted()) co_return;
        if (!piece) {
            (void)task->send(channel, error_message());
            break;
        }
        if (!*piece || !task->send(channel, chunk_message(**piece))) break;
    }
    auto held = state.lock();
    // A close or a release that removed the entry first has ended the connection: nothing more.
    if (!held || !take_own_entry(*held, handle, task.get())) co_return;
    (void)task->send(channel, closed_message());
}

std::size_t count_of(const WorkBuddyAcpState& state, std::string_view owner) {
    std::size_t count = 0;
    for (const auto& [handle, connection] : state.connections) count += owner.empty() || connection->owner_label == owner;
    return count;
}

Json open_result(int status, std::optional<std::string> handle, std::optional<std::string> connection_id) {
    Json result;
    result["status"] = status;
    result["handle"] = handle ? Json(*handle) : Json(nullptr);
    result["connectionId"] = connection_id ? Json(*connection_id) : Json(nullptr);
    return result;
}

Result<void> check_message(std::string_view body) {
    if (body.size() > kMaxRpcMessageBytes) return fail(std::string(kRpcTooLarge));
    auto message = json::parse(body);
    if (!message) return fail(std::string(kInvalidRpc));
    auto version = message->is_object() ? message->find("jsonrpc") : message->end();
    if (!message->is_object() || version == message->end() || *version != "2.0")
        return fail(std::string(kInvalidRpcVersion));
    return {};
}

// A copy of the entry for a post by `owner`.
Result<AcpConnection> entry_for(WorkBuddyAcpState& state, std::string_view owner, const std::string& handle) {
    std::unique_lock guard(state.lock);
    auto found = state.connections.find(handle);
    if (found == state.connections.end()) return fail(std::string(kConnectionClosed));
    AcpConnection entry = *found->second;
    guard.unlock();
    if (entry.owner_label != owner) return fail(std::string(kOwnerMismatch));
    return entry;
}

net::HttpRequest acp_post_request(const AcpConnection& entry, std::string body) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = entry.url;
    request.headers = {{"Authorization", bearer(entry.token)},
                       {"Acp-Connection-Id", entry.connection_id},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json, text/event-stream"}};
    request.body = std::move(body);
    request.redirects = net::RedirectPolicy::none();
    request.timeouts = {kConnectLimit, std::nullopt, kPostLimit};
    request.max_response_bytes = kMaxBodyBytes;
    return request;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

WorkBuddyAcpState::WorkBuddyAcpState(Service service) : m_service(std::move(service)) {}

WorkBuddyAcpState::~WorkBuddyAcpState() { close_all(); }

std::size_t WorkBuddyAcpState::open_connections(std::string_view owner) {
    std::lock_guard guard(lock);
    return count_of(*this, owner);
}

void WorkBuddyAcpState::close_all() {
    std::unordered_map<std::string, std::shared_ptr<AcpConnection>> ended;
    {
        std::lock_guard guard(lock);
        ended.swap(connections);
    }
    for (auto& [handle, connection] : ended) connection->stream_task->abort();
}

core::Task<Result<Json>> open_connection(core::Runtime& runtime, std::shared_ptr<WorkBuddyAcpState> state,
                                         std::string owner, std::string url_text, std::string token,
                                         host::Channel channel) {
    auto url = check_trusted_url(state->service().hosts, url_text);
    if (!url) co_return fail(std::move(url).error());
    if (state->open_connections(owner) >= kMaxConnectionsPerWindow) co_return fail(std::string(kConnectionLimit));

    net::HttpClientOptions options = state->service().client;
    auto client = std::make_shared<net::HttpClient>(std::move(options));
    net::HttpRequest request;
    request.url = *url;
    request.headers = {{"Authorization", bearer(token)}, {"Accept", "text/event-stream"}};
    request.redirects = net::RedirectPolicy::none();
    request.timeouts = {kConnectLimit, std::nullopt, std::nullopt};
    request.max_response_bytes = std::numeric_limits<std::uint64_t>::max();
    // The head's limit ends the request itself when it runs out first.
    std::stop_source stop;
    request.stop = stop.get_token();
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    core::TimerHandle head_limit = core::clock().call_after(kHeadLimit, [stop, timed_out]() mutable {
        *timed_out = true;
        stop.request_stop();
    });
    auto opened = co_await net::open_async(*client, std::move(request));
    head_limit.cancel();
    if (*timed_out) co_return fail(std::string(kConnectionTimedOut));
    // The client's own text is not passed on.
    if (!opened) co_return fail(std::string(kConnectionFailed));
    const int status = opened->head.status;
    logging::info(kLogModule, "[workbuddy-acp-http] method=GET status={}", status);
    std::shared_ptr<net::HttpBodyStream> body = std::move(opened->body);
    if (status < 200 || status > 299) co_return open_result(status, std::nullopt, std::nullopt);
    auto connection_id = opened->head.header("acp-connection-id");
    if (!connection_id || connection_id->empty() || !is_visible_ascii(*connection_id))
        co_return fail(std::string(kConnectionIdMissing));

    std::string handle = core::new_uuid_v4();
    auto task = std::make_shared<StreamTask>(body);
    {
        std::lock_guard guard(state->lock);
        if (count_of(*state, owner) >= kMaxConnectionsPerWindow) co_return fail(std::string(kConnectionLimit));
        state->connections.emplace(handle, std::make_shared<AcpConnection>(AcpConnection{
                                               *url, token, *connection_id, owner, client, task}));
    }
    // Started after the insertion, so its own removal at the end always finds what it removes.
    core::spawn_task(runtime, forward_event_stream(body, channel, state, handle, task));
    co_return open_result(status, handle, *connection_id);
}

core::Task<Result<Json>> post_message(std::shared_ptr<WorkBuddyAcpState> state, std::string owner,
                                      std::string handle, std::string body) {
    if (auto checked = check_message(body); !checked) co_return fail(std::move(checked).error());
    auto entry = entry_for(*state, owner, handle);
    if (!entry) co_return fail(std::move(entry).error());
    std::shared_ptr<net::HttpClient> client = entry->client;
    auto answer = co_await net::send_async(*client, acp_post_request(*entry, std::move(body)));
    if (!answer) {
        using Kind = net::HttpError::Kind;
        const Kind kind = answer.error().kind;
        const bool before_head = kind == Kind::builder || kind == Kind::connect || kind == Kind::redirect;
        co_return fail(std::string(before_head ? kSubmissionFailed : kResponseUnreadable));
    }
    Json result = http_result(answer->status, answer->body);
    logging::info(kLogModule, "[workbuddy-acp-http] method=POST status={}", answer->status);
    if (answer->status == 406) {
        const auto& text = result["body"].get_ref<const std::string&>();
        logging::warn(kLogModule, "[workbuddy-acp-http] negotiation-rejected requires_json={} requires_sse={}",
                      contains(text, "application/json"), contains(text, "text/event-stream"));
    }
    co_return result;
}

Result<Json> close_connection(WorkBuddyAcpState& state, std::string_view owner, std::string_view handle) {
    std::shared_ptr<AcpConnection> ended;
    {
        std::lock_guard guard(state.lock);
        auto found = state.connections.find(std::string(handle));
        if (found != state.connections.end()) {
            if (found->second->owner_label != owner) return fail(std::string(kOwnerMismatch));
            ended = std::move(found->second);
            state.connections.erase(found);
        }
    }
    // Its task sends nothing more once this returns, not even "closed".
    if (ended) ended->stream_task->abort();
    return nullptr;
}

void release_window_connections(const host::AppHandle& app, std::string label) {
    auto state = app.state<WorkBuddyAcpState>();
    if (!state) return;
    app.runtime().spawn([state, label = std::move(label)] {
        std::vector<std::shared_ptr<AcpConnection>> ended;
        {
            std::lock_guard guard(state->lock);
            for (auto it = state->connections.begin(); it != state->connections.end();) {
                if (it->second->owner_label != label) {
                    ++it;
                    continue;
                }
                ended.push_back(std::move(it->second));
                it = state->connections.erase(it);
            }
        }
        for (const auto& connection : ended) connection->stream_task->abort();
        if (!ended.empty())
            logging::info(kLogModule, "[workbuddy-acp-http] released {} connection(s) of window {}", ended.size(), label);
    });
}

}  // namespace quarn::workbuddy
