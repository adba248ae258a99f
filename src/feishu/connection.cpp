// The long connection: the endpoint request, the dial, the reading loop with its ping timer and
// inbound deadline, and the writer task that owns the socket's sending side.
#include "feishu/connection.h"

#include <algorithm>
#include <charconv>
#include <deque>

#include <fmt/format.h>

#include "feishu/wake.h"
#include "feishu/ws.h"
#include "logging/logging.h"
#include "net/websocket_client.h"

namespace quarn::feishu::ws {
namespace {

constexpr std::string_view kLog = "feishu::ws";
// Only binary messages push this deadline forward (see loop); 90 seconds without one ends the
// connection with a reconnect.
constexpr std::chrono::seconds kInboundDeadline{90};
// A peer that does not take the last frames and the close in this time is dropped.
constexpr std::chrono::seconds kCloseLimit{5};
// An idle writer looks at its queue again after this long even without a signal.
constexpr std::chrono::hours kIdleWriterCheck{1};

using Received = net::WebSocketResult<net::WebSocketEvent>;
using Outcome = ConnectionOutcome::Kind;

// from_chars does not take a leading '+', so one is stripped first and a second is refused; '-' is
// left to from_chars. The whole text must parse and fit: "+12" gives 12, "++1", "12a" and
// "3000000000" fail.
bool is_signed_32(std::string_view text, std::int32_t& value) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.starts_with('+')) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// What the reader coroutine hands to the loop.
class Inbox {
public:
    explicit Inbox(boost::asio::any_io_executor executor) : wake(std::move(executor)) {}

    // The lock guards the queue shared by the reader coroutine and the loop; the signal is sent
    // after the lock is released.
    void push(Received received) {
        {
            std::lock_guard lock(m_mutex);
            m_received.push_back(std::move(received));
        }
        wake.signal();
    }
    std::optional<Received> take() {
        std::lock_guard lock(m_mutex);
        if (m_received.empty()) return std::nullopt;
        Received next = std::move(m_received.front());
        m_received.pop_front();
        return next;
    }

    Wake wake;

private:
    std::mutex m_mutex;
    std::deque<Received> m_received;
};

// Every result is handed on, the final error included, so the loop always sees why the socket
// ended; reading stops after the first error.
core::Task<void> read_messages(std::shared_ptr<net::WebSocket> socket, std::shared_ptr<Inbox> inbox) {
    for (;;) {
        Received received = co_await socket->receive();
        const bool last = !received;
        inbox->push(std::move(received));
        if (last) co_return;
    }
}

// The writer: sends queued frames in order; once the queue is closed and empty, or a send fails,
// it closes the socket and says so through `done`.
core::Task<void> write_loop(std::shared_ptr<net::WebSocket> socket, std::shared_ptr<Outbound> outbound,
                            std::shared_ptr<Wake> wake, std::shared_ptr<Wake> done) {
    for (;;) {
        if (auto frame = outbound->pop()) {
            // A failed send ends the writer at once; frames still queued are dropped, but the
            // close below is still attempted.
            if (!co_await socket->send_binary(std::move(*frame))) break;
            continue;
        }
        // Closure is only checked when the queue is empty, so frames queued before close() are
        // still sent first.
        if (outbound->closed()) break;
        co_await wake->wait(kIdleWriterCheck);
    }
    (void)co_await socket->close();
    done->signal();
}

// Posts the app id and secret, reads the answer as plain JSON, and leaves its parsing to
// read_endpoint.
core::Task<Result<EndpointInfo>> request_endpoint(const FeishuApiClient& client) {
    ApiRequest request{.method = "POST",
                       .path = "/callback/ws/endpoint",
                       .operation = "WS endpoint",
                       .send_failure = "WS endpoint request",
                       .reading = Reading::plain,
                       .body = Json{{"AppID", client.app_id}, {"AppSecret", client.app_secret}},
                       .headers = {{"locale", "zh"}}};
    auto calling = call_api(client, std::move(request));
    auto answer = co_await std::move(calling);
    if (!answer) co_return fail(std::move(answer).error());
    co_return read_endpoint(*answer);
}

WsFrame ping_frame(std::int32_t service_id) {
    return {.service = service_id, .method = kControlMethod, .headers = {{"type", "ping"}}};
}

class Connection {
public:
    Connection(host::AppHandle app, std::shared_ptr<FeishuHandle> handle, FeishuHandle::Ticket ticket)
        : m_app(std::move(app)), m_handle(std::move(handle)), m_ticket(std::move(ticket)) {}

    // A session is stale once its stop token fires or next_generation has moved the handle's
    // generation past its ticket.
    bool current() const { return !m_ticket.stop.stop_requested() && m_handle->generation() == m_ticket.generation; }

    core::Task<ConnectionOutcome> run(FeishuApiClient client, std::string bot_open_id) {
        auto requesting = request_endpoint(client);
        auto endpoint = co_await std::move(requesting);
        // Checked after every await: a stop or restart during the request must end the session as
        // stopped, not reconnect.
        if (!current()) co_return ConnectionOutcome{Outcome::stopped};
        if (!endpoint) {
            const std::string& text = endpoint.error();
            // Only these two codes in the error text end the session with its error published;
            // every other failure, network ones included, retries.
            if (text.find("code=514") != std::string::npos || text.find("code=403") != std::string::npos)
                co_return ConnectionOutcome{Outcome::fatal, text};
            co_return ConnectionOutcome{Outcome::reconnect};
        }

        const FeishuServices& services = m_handle->services();
        net::WebSocketOptions options;
        options.connect_timeout = services.connect_timeout;
        options.extra_ca_pem = services.extra_ca_pem;
        options.stop = m_ticket.stop;
        auto dialing = net::WebSocket::connect(endpoint->url, std::move(options));
        auto dialed = co_await std::move(dialing);
        if (!current()) co_return ConnectionOutcome{Outcome::stopped};
        if (!dialed) {
            logging::info(kLog, "[feishu-ws] dial failed: {}", dialed.error().text);
            co_return ConnectionOutcome{Outcome::reconnect};
        }
        // Shared so the reader task, the writer task and this frame all keep the socket alive
        // while any of them uses it.
        std::shared_ptr<net::WebSocket> socket(std::move(*dialed));

        auto executor = co_await boost::asio::this_coro::executor;
        auto inbox = std::make_shared<Inbox>(executor);
        auto writer_wake = std::make_shared<Wake>(executor);
        // Each push or close on the queue wakes the writer.
        auto outbound = std::make_shared<Outbound>([writer_wake] { writer_wake->signal(); });
        // A stop wakes the loop at once, whatever it waits for.
        std::stop_callback on_stop(m_ticket.stop, [inbox] { inbox->wake.signal(); });
        core::spawn_task(m_app.runtime(), read_messages(socket, inbox));

        auto written = std::make_shared<Wake>(executor);
        core::spawn_task(m_app.runtime(), write_loop(socket, outbound, writer_wake, written));

        auto looping = loop(*endpoint, *inbox, *outbound, bot_open_id);
        ConnectionOutcome outcome = co_await std::move(looping);
        // The writer sends what is queued and closes; a peer that does not take it is dropped.
        co_await written->wait(kCloseLimit);
        // Cancelled after the wait in every case, so neither the reader nor a stalled writer keeps
        // the socket busy after run returns.
        socket->cancel();
        co_return outcome;
    }

private:
    // Ends by closing `outbound`, so the writer drains it and closes the socket.
    core::Task<ConnectionOutcome> loop(const EndpointInfo& endpoint, Inbox& inbox, Outbound& outbound,
                                       const std::string& bot_open_id) {
        // Its destructor closes the queue on every exit from the loop, each co_return included.
        struct CloseQueue {
            Outbound& queue;
            ~CloseQueue() { queue.close(); }
        } close_queue{outbound};
        // Published with the ticket's generation, so a session already replaced cannot show itself
        // online.
        m_handle->set_bot_state_for(m_ticket.generation, m_app, BotState::online);
        PartBuffer parts;
        // The peer's interval is clamped to 5..300 seconds: 2 gives 5, 120 stays 120, 1000 gives
        // 300.
        const auto period = std::chrono::seconds(ping_period_secs(endpoint.ping_interval_secs));
        core::SteadyTime next_ping = core::clock().steady_now() + period;
        core::SteadyTime deadline = core::clock().steady_now() + kInboundDeadline;
        for (;;) {
            if (!current()) co_return ConnectionOutcome{Outcome::stopped};
            std::optional<Received> received = inbox.take();
            if (!received) {
                const core::SteadyTime now = core::clock().steady_now();
                if (now >= next_ping) {
                    // A late tick is not made up: the next one is a full period after it.
                    next_ping = now + period;
                    // A full or closed queue means the writer is not keeping up, so the connection
                    // is given up and retried.
                    if (!outbound.try_push(encode_frame(ping_frame(endpoint.service_id))))
                        co_return ConnectionOutcome{Outcome::reconnect};
                    continue;
                }
                if (now >= deadline) {
                    logging::warn(kLog, "[feishu-ws] no inbound frame for {}s; reconnecting", kInboundDeadline.count());
                    co_return ConnectionOutcome{Outcome::reconnect};
                }
                // Sleeps until the earlier of the ping time and the deadline unless a message or a
                // stop signals first: ping due in 30 s and deadline in 90 s means at most 30 s.
                co_await inbox.wake.wait(std::min(next_ping, deadline) - now);
                continue;
            }
            if (!*received) {
                // The reader ends with `ended` when the stream is over; that is retried without a
                // log line.
                if (received->error().kind == net::WebSocketError::Kind::ended)
                    co_return ConnectionOutcome{Outcome::reconnect};
                // A close caused by a stop reports stopped rather than reconnect.
                if (!current()) co_return ConnectionOutcome{Outcome::stopped};
                logging::info(kLog, "[feishu-ws] socket closed: {}", received->error().text);
                co_return ConnectionOutcome{Outcome::reconnect};
            }
            // Text, ping, pong and close messages are no traffic of the platform's.
            if ((*received)->kind != net::WebSocketEvent::Kind::binary) continue;
            deadline = core::clock().steady_now() + kInboundDeadline;
            // handle_frame gives back text only when the handshake was refused, which ends the
            // session as fatal.
            if (auto refused = handle_frame(m_app, outbound, parts, (*received)->data, bot_open_id))
                co_return ConnectionOutcome{Outcome::fatal, std::move(*refused)};
        }
    }

    host::AppHandle m_app;
    std::shared_ptr<FeishuHandle> m_handle;
    FeishuHandle::Ticket m_ticket;
};

}  // namespace

// Requires `data` to be an object with a string URL whose query holds an int32 service_id, e.g.
// "...?service_id=+7&x=1" gives 7; ClientConfig.PingInterval is taken only when it is a positive
// integer, otherwise the struct's default interval stays.
Result<EndpointInfo> read_endpoint(const Json& answer) {
    auto data = answer.find("data");
    if (data == answer.end()) return fail("Feishu WS endpoint response missing data");
    auto url = data->is_object() ? data->find("URL") : data->end();
    if (!data->is_object() || url == data->end() || !url->is_string())
        return fail("Feishu WS endpoint response missing URL");
    EndpointInfo info{.url = url->get<std::string>()};
    auto service = query_param(info.url, "service_id");
    if (!service || !is_signed_32(*service, info.service_id)) return fail("Feishu WS endpoint URL missing service_id");
    if (auto config = data->find("ClientConfig"); config != data->end() && config->is_object()) {
        auto interval = config->find("PingInterval");
        if (interval != config->end() && interval->is_number_integer()) {
            const bool positive = interval->is_number_unsigned() ? interval->get<std::uint64_t>() > 0
                                                                 : interval->get<std::int64_t>() > 0;
            if (positive) info.ping_interval_secs = interval->get<std::uint64_t>();
        }
    }
    return info;
}

std::optional<std::string> query_param(std::string_view url, std::string_view name) {
    const auto mark = url.find('?');
    if (mark == std::string_view::npos) return std::nullopt;
    std::string_view query = url.substr(mark + 1);
    for (;;) {
        const auto end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        if (const auto equals = piece.find('='); equals != std::string_view::npos && piece.substr(0, equals) == name)
            return std::string(piece.substr(equals + 1));
        if (end == std::string_view::npos) return std::nullopt;
        query.remove_prefix(end + 1);
    }
}

std::uint64_t ping_period_secs(std::uint64_t interval_secs) { return std::clamp<std::uint64_t>(interval_secs, 5, 300); }

// The Connection lives in this coroutine's frame, so it outlasts every suspension of run, which
// uses its members throughout.
core::Task<ConnectionOutcome> run_connection(host::AppHandle app, std::shared_ptr<FeishuHandle> handle,
                                             FeishuApiClient client, std::string bot_open_id, FeishuHandle::Ticket ticket) {
    Connection connection(std::move(app), std::move(handle), std::move(ticket));
    auto running = connection.run(std::move(client), std::move(bot_open_id));
    co_return co_await std::move(running);
}

}  // namespace quarn::feishu::ws
