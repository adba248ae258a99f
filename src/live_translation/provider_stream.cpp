// One provider stream task. A single coroutine owns the socket and the protocol object; a reader
// coroutine per connection hands received frames over through the task's inbox, and the audio
// route wakes the same inbox, so the task waits on one thing: its inbox or its next deadline.

#include "live_translation/provider_stream.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/async.h"
#include "core/text.h"
#include "live_translation/provider_timeline.h"
#include "logging/logging.h"
#include "net/redaction.h"
#include "net/websocket_client.h"

namespace quarn::live_translation {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using error_code = boost::system::error_code;
using Duration = StreamClock::Duration;
using TimePoint = StreamClock::TimePoint;
using core::Task;
// as_tuple makes each awaited operation yield its error code as a value instead of throwing, so a
// cancelled timer or channel wait inside Inbox::wait completes quietly.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kLog = "live_translation";
// Passed through clock->network_wall as the connect timeout; the timeout log and user error in
// connect_failed spell out 15 s as literal text, so they must change with this value.
constexpr Duration kConnectLimit = std::chrono::seconds(15);
// Silence of this long after the last received frame makes streaming send a ping, and the pong
// wait below then starts; at most 15 + 10 = 25 s of silence pass before a forced reconnect.
constexpr Duration kQuietBeforePing = std::chrono::seconds(15);
constexpr Duration kPongWait = std::chrono::seconds(10);
// A connection that has lived this long before its frames counts as good: its failures start a
// new streak.
constexpr Duration kSettled = std::chrono::seconds(2);
// How long an orderly close waits for the provider to answer the close frame.
constexpr Duration kCloseAnswerWait = std::chrono::seconds(1);
// Caps the first text frame's log line, cut with utf8_prefix so a multi-byte character is not
// split.
constexpr std::size_t kFirstFrameChars = 200;

using Received = net::WebSocketResult<net::WebSocketEvent>;

// Where the task waits: frames from the current connection's reader, wake-ups from the route
// and from an abort.
class Inbox {
public:
    // Capacity 1: while one wake-up is pending, further try_send calls fail and are dropped, so
    // any number of signals fold into one. That is enough because the task re-reads the frames,
    // the route and the clock after every wake-up.
    explicit Inbox(asio::any_io_executor executor) : m_wake(std::move(executor), 1) {}

    // Never blocks and ignores a full channel; callable from the reader, the route's waker and the
    // stop callback alike.
    void signal() { m_wake.try_send(error_code()); }

    void push(std::uint64_t connection, Received received) {
        {
            // The deque is shared with the reader coroutine, which may run on another thread of
            // the runtime, so every access takes this lock; the signal is sent after the lock is
            // released.
            std::lock_guard lock(m_mutex);
            m_frames.emplace_back(connection, std::move(received));
        }
        signal();
    }

    // The next frame of `connection`; frames of connections dropped before are skipped.
    std::optional<Received> take(std::uint64_t connection) {
        // Frames are popped until one from `connection` is found; any frame tagged with another
        // connection is discarded. Example: queue (3, a), (4, b), take(4) drops a and returns b.
        std::lock_guard lock(m_mutex);
        while (!m_frames.empty()) {
            auto [from, received] = std::move(m_frames.front());
            m_frames.pop_front();
            if (from == connection) return std::move(received);
        }
        return std::nullopt;
    }

    // Until a signal, or until `wall_deadline`. A signal that a finished timer outraced is not lost:
    // every wake-up is followed by a look at everything that can have arrived.
    Task<void> wait(std::optional<std::chrono::steady_clock::time_point> wall_deadline) {
        // No deadline means a timer at time_point::max, so only a signal ends the wait.
        asio::steady_timer timer(m_wake.get_executor(), wall_deadline.value_or(std::chrono::steady_clock::time_point::max()));
        auto woken = m_wake.async_receive(kAwait);
        auto expired = timer.async_wait(kAwait);
        // The || operator completes on whichever finishes first and cancels the other; the outcome
        // is ignored because the caller re-checks everything afterwards.
        co_await (std::move(woken) || std::move(expired));
    }

private:
    asio::experimental::concurrent_channel<void(error_code)> m_wake;
    std::mutex m_mutex;
    std::deque<std::pair<std::uint64_t, Received>> m_frames;
};

// Holds its own shared_ptrs, so the socket and inbox outlive a drop_connection that happens while
// a receive is pending. The error or close that ends the loop is pushed too, so the task sees the
// end.
Task<void> read_frames(std::shared_ptr<net::WebSocket> socket, std::shared_ptr<Inbox> inbox, std::uint64_t connection) {
    for (;;) {
        Received received = co_await socket->receive();
        // A receive error or a close event is the last thing this connection can yield; the reader
        // stops after handing it over.
        const bool last = !received || received->kind == net::WebSocketEvent::Kind::close;
        inbox->push(connection, std::move(received));
        if (last) co_return;
    }
}

// Sends the normal-closure code 1000 and ignores the result; the signal wakes finish so it can
// re-check the inbox and its deadline.
Task<void> send_close(std::shared_ptr<net::WebSocket> socket, std::shared_ptr<Inbox> inbox) {
    (void)co_await socket->close(1000);
    inbox->signal();
}

// The address as texts may show it: no password and no query.
std::string shown_address(std::string_view url) {
    return net::redact_url(url.substr(0, std::min(url.find('?'), url.find('#'))));
}

// The client's error text without any of the URL's query.
std::string without_query(std::string text, std::string_view url) {
    const std::string redacted = net::redact_url(url);
    // Only the first occurrence of the redacted full URL is replaced; text that does not contain
    // it verbatim is returned unchanged.
    if (auto at = text.find(redacted); at != std::string::npos) text.replace(at, redacted.size(), shown_address(url));
    return text;
}

class StreamTask {
public:
    explicit StreamTask(ProviderStream stream) : m_stream(std::move(stream)) {}

    // The order matters: the inbox must exist before the stop callback and the route waker capture
    // it, and the waker is cleared only after the last connection is dropped.
    Task<void> run() {
        // Marks the control finished however the task ends (also when the runtime drops it).
        struct Finished {
            StreamControl& control;
            ~Finished() { control.mark_finished(); }
        } finished{*m_stream.control};
        m_inbox = std::make_shared<Inbox>(co_await asio::this_coro::executor);
        // An abort wakes any pending inbox wait so the loops reach their aborted() checks; the
        // callback is unregistered when run returns.
        std::stop_callback on_abort(m_stream.control->token(), [inbox = m_inbox] { inbox->signal(); });
        // New audio on the route wakes the task in the same way as a received frame.
        m_stream.route->set_waker([inbox = m_inbox] { inbox->signal(); });
        co_await attempts();
        drop_connection();
        m_stream.route->set_waker(nullptr);
    }

private:
    enum class Next { reconnect, end };

    bool aborted() const { return m_stream.control->token().stop_requested(); }
    std::string_view label() const { return source_label(m_stream.source); }
    const std::string& session_id() const { return m_stream.session->session_id(); }
    void error(std::string_view message) { emit_live_error(m_stream.app, m_stream.source, message); }
    void state(std::string_view state) { emit_stream_state(m_stream.app, m_stream.source, state, m_stream.epoch); }
    // base() is place(0) as the timeline stands at the time of the call, so it changes once the
    // first positioned audio of a connection is sent.
    StreamContext context() const {
        return {m_stream.session, m_timeline.base(), m_stream.epoch, m_stream.source, &m_timeline};
    }

    // Converts a stream-clock deadline to a steady_clock point by scaling the remaining stream
    // time through clock->wall; a deadline already past maps to now. Example: 3 s left on the
    // stream clock yields now + wall(3 s).
    std::chrono::steady_clock::time_point wall_deadline(TimePoint deadline) const {
        const TimePoint now = m_stream.clock->now();
        return std::chrono::steady_clock::now() + (deadline > now ? m_stream.clock->wall(deadline - now) : Duration::zero());
    }

    Task<void> attempts() {
        // time_base serves as the fallback only until the first connection; later connections
        // restart the timeline in connection().
        m_timeline.restart(m_stream.time_base);
        for (;;) {
            if (aborted()) co_return;
            // After a failure the queued audio is stale; after a good connection it is kept.
            if (m_streak != 0) {
                while (auto item = m_stream.route->take())
                    if (item->end_of_audio) co_return;
                // Counts the attempts in a row, including this one: the first retry after one
                // failure runs with streak 2.
                ++m_streak;
            } else {
                m_streak = 1;
            }
            state(kStateConnecting);
            logging::info(kLog, "Live translation stream {} connecting (attempt {}, session={})", label(), m_streak, session_id());
            // The URL is checked before the protocol sees it; a bad URL ends the task instead of
            // retrying.
            if (auto usable = net::check_websocket_url(m_stream.url); !usable) {
                error(fmt::format("实时翻译连接地址无效：{}", without_query(usable.error().text, m_stream.url)));
                co_return;
            }
            // The protocol may rewrite the URL and add headers; connecting uses request.url, not
            // m_stream.url.
            UpgradeRequest request{m_stream.url, {}};
            if (auto prepared = m_stream.protocol->prepare_request(m_stream.url, request); !prepared) {
                error(prepared.error());
                co_return;
            }
            net::WebSocketOptions options;
            options.headers = request.headers;
            options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(m_stream.clock->network_wall(kConnectLimit));
            // The control's stop token lets an abort interrupt a connect that is still in
            // progress.
            options.stop = m_stream.control->token();
            auto connected = co_await net::WebSocket::connect(request.url, std::move(options));
            if (aborted()) co_return;
            if (!connected) {
                // connect_failed decides between giving up and a backed-off retry.
                if (co_await connect_failed(connected.error(), request.url) == Next::end) co_return;
                co_await back_off();
                continue;
            }
            // Shared because the reader coroutine and send_close each keep their own reference.
            m_socket = std::shared_ptr<net::WebSocket>(std::move(*connected));
            // A connection that ends with reconnect is dropped first, so the old reader's frames
            // are skipped, and then the back-off runs with whatever streak the connection left.
            if (co_await connection() == Next::end) co_return;
            drop_connection();
            co_await back_off();
        }
    }

    // URL and request faults end the task. A timeout retries. A refusal with a 4xx status other
    // than 429 ends the task in the failed state: 401 ends it, while 429 or 503 retry. The user
    // error is shown only on the first attempt of a streak, so retries add log lines but no
    // repeated errors.
    Task<Next> connect_failed(const net::WebSocketError& failure, const std::string& url) {
        using Kind = net::WebSocketError::Kind;
        const std::string text = without_query(failure.text, url);
        if (failure.kind == Kind::url) {
            error(fmt::format("实时翻译连接地址无效：{}", text));
            co_return Next::end;
        }
        if (failure.kind == Kind::request) {
            error(fmt::format("实时翻译连接参数无效：{}", text));
            co_return Next::end;
        }
        if (failure.kind == Kind::timeout) {
            logging::warn(kLog, "Live translation stream {} connect timed out after 15s (streak {}, session={})", label(),
                          m_streak, session_id());
            if (m_streak == 1) error("实时翻译连接超时（15s 无响应），正在重试。");
            co_return Next::reconnect;
        }
        logging::warn(kLog, "Live translation stream {} connect failed (streak {}, session={}): {}", label(), m_streak,
                      session_id(), text);
        if (failure.kind == Kind::refused && failure.status >= 400 && failure.status <= 499 && failure.status != 429) {
            error(fmt::format("实时翻译连接被拒绝（{}），请检查引擎配置。", text));
            state(kStateFailed);
            co_return Next::end;
        }
        if (m_streak == 1) error(fmt::format("实时翻译连接失败（第 {} 次）：{}", m_streak, text));
        co_return Next::reconnect;
    }

    // The delay comes from backoff_delay, scaled by the clock. Route or stop signals can end a
    // single wait early, so the loop keeps waiting until the time is up, or leaves at once on an
    // abort.
    Task<void> back_off() {
        const Duration delay = m_stream.clock->backoff_wall(backoff_delay(m_streak));
        const auto until = std::chrono::steady_clock::now() + delay;
        while (!aborted() && std::chrono::steady_clock::now() < until) co_await m_inbox->wait(until);
    }

    // Incrementing m_connection makes take() discard frames the old reader has already queued or
    // still pushes.
    void drop_connection() {
        if (m_socket) m_socket->cancel();
        m_socket.reset();
        ++m_connection;
    }

    // Steps after connecting, then the streaming loop.
    Task<Next> connection() {
        state("connected");
        // The provider counts from the first audio it gets on this connection; where that lies is
        // known once it is sent.
        if (++m_connections > 1) m_timeline.restart(m_stream.session->latest_audio_end_ms());
        // Failing to build or send the opening frames ends the task instead of reconnecting.
        auto opening = m_stream.protocol->opening_messages(context());
        if (!opening) {
            error(opening.error());
            co_return Next::end;
        }
        for (auto& frame : *opening) {
            auto sent = co_await send(std::move(frame.frame));
            if (!sent) {
                if (aborted()) co_return Next::end;
                error(fmt::format("{}：{}", frame.failure_text, sent.error().text));
                co_return Next::end;
            }
        }
        // Per-connection state is reset only after the opening frames have gone out, so keep-alive
        // and kSettled measure from that point.
        const TimePoint now = m_stream.clock->now();
        m_last_activity = m_established = now;
        m_ping_sent.reset();
        m_closing_deadline.reset();
        m_first_frame_logged = m_first_audio_logged = false;
        // The reader starts only after the opening frames are sent and is tagged with the current
        // connection number.
        auto reader = read_frames(m_socket, m_inbox, m_connection);
        core::spawn_task(m_stream.app.runtime(), std::move(reader));
        co_return co_await streaming();
    }

    Task<net::WebSocketResult<void>> send(ProviderFrame frame) {
        if (frame.kind == ProviderFrame::Kind::text) co_return co_await m_socket->send_text(std::move(frame.data));
        co_return co_await m_socket->send_binary(std::move(frame.data));
    }

    // Each pass handles at most one received frame and then at most one route item, so audio and
    // replies interleave. After any work it loops without waiting; otherwise it waits for a signal
    // or for the closing or keep-alive deadline.
    Task<Next> streaming() {
        for (;;) {
            if (aborted()) co_return Next::end;
            bool busy = false;
            if (auto received = m_inbox->take(m_connection)) {
                busy = true;
                if (auto next = co_await on_received(std::move(*received))) co_return *next;
            }
            const TimePoint now = m_stream.clock->now();
            if (m_closing_deadline) {
                // Once the grace after end-of-audio runs out, the task closes even if the provider
                // never confirmed.
                if (now >= *m_closing_deadline) co_return co_await finish();
            } else if (now >= keep_alive_deadline()) {
                if (auto next = co_await keep_alive()) co_return *next;
                // The loop starts over so the new ping time is used for the next deadline.
                continue;
            }
            // After end-of-audio, no more route items are taken; the rest stay queued.
            if (!m_closing_deadline) {
                if (auto item = m_stream.route->take()) {
                    busy = true;
                    if (auto next = co_await on_route(std::move(*item))) co_return *next;
                }
            }
            if (busy) continue;
            const TimePoint deadline = m_closing_deadline ? *m_closing_deadline : keep_alive_deadline();
            co_await m_inbox->wait(wall_deadline(deadline));
        }
    }

    // Example: last frame at 100 s with no ping pending gives 115 s; a ping sent at 115 s gives
    // 125 s.
    TimePoint keep_alive_deadline() const { return m_ping_sent ? *m_ping_sent + kPongWait : m_last_activity + kQuietBeforePing; }

    // A second expiry with a ping still pending means no frame arrived within kPongWait, so the
    // task reconnects. A failed ping also reconnects, but without a user-facing error.
    Task<std::optional<Next>> keep_alive() {
        if (m_ping_sent) {
            logging::warn(kLog, "Live translation stream {} unresponsive (session={}), forcing reconnect", label(), session_id());
            error("实时转写连接无响应，正在重连。");
            co_return Next::reconnect;
        }
        auto pinged = co_await m_socket->ping(std::string());
        if (!pinged) co_return Next::reconnect;
        m_ping_sent = m_stream.clock->now();
        co_return std::nullopt;
    }

    Task<std::optional<Next>> on_route(AudioRoute::Item item) {
        // The closing frames are sent with their failures ignored; the grace period then bounds
        // how long the task waits for the provider to finish.
        if (item.end_of_audio) {
            auto closing = m_stream.protocol->closing_messages();
            for (auto& frame : closing.frames) (void)co_await send(std::move(frame));
            m_closing_deadline = m_stream.clock->now() + closing.grace;
            co_return std::nullopt;
        }
        if (!m_first_audio_logged) {
            m_first_audio_logged = true;
            logging::info(kLog, "Live translation stream {} forwarding captured audio", label());
        }
        // Recorded before encoding, so provider times in later replies can be placed on the
        // session timeline.
        m_timeline.sent(item.chunk.position_ms, item.chunk.pcm.size());
        for (auto& frame : m_stream.protocol->encode_audio(item.chunk.pcm)) {
            auto sent = co_await send(std::move(frame));
            if (!sent) {
                // A send that fails because of an abort ends the task quietly; any other send
                // failure reconnects.
                if (aborted()) co_return Next::end;
                error(fmt::format("发送音频失败：{}", sent.error().text));
                co_return Next::reconnect;
            }
        }
        co_return std::nullopt;
    }

    Task<std::optional<Next>> on_received(Received received) {
        using Kind = net::WebSocketEvent::Kind;
        if (!received) {
            if (aborted()) co_return Next::end;
            // A stream that ends while closing counts as an orderly end; at any other time it
            // leads to a reconnect.
            if (received.error().kind == net::WebSocketError::Kind::ended) {
                if (m_closing_deadline) co_return closed();
                error("翻译连接中断，正在重连。");
            } else {
                error(fmt::format("翻译连接中断：{}", received.error().text));
            }
            co_return Next::reconnect;
        }
        net::WebSocketEvent& event = *received;
        if (event.kind == Kind::close) {
            if (m_closing_deadline) co_return closed();
            const std::string code =
                event.close_code ? fmt::format("（code={} {}）", *event.close_code, event.data) : std::string();
            error(fmt::format("翻译连接由服务端关闭{}，正在重连。", code));
            co_return Next::reconnect;
        }
        // Every frame other than a close counts as activity: it clears the pending ping and, on a
        // settled connection, the failure streak.
        const TimePoint now = m_stream.clock->now();
        m_last_activity = now;
        m_ping_sent.reset();
        if (now - m_established >= kSettled) m_streak = 0;
        if (event.kind == Kind::ping || event.kind == Kind::pong) co_return std::nullopt;
        FrameOutcome outcome;
        if (event.kind == Kind::text) {
            if (!m_first_frame_logged) {
                m_first_frame_logged = true;
                logging::info(kLog, "Live translation stream {} provider first frame: {}", label(),
                              core::utf8_prefix(event.data, kFirstFrameChars));
            }
            // The finish check runs only after end-of-audio, and before handle_text sees the
            // frame.
            if (m_closing_deadline && m_stream.protocol->is_finished(event.data)) co_return co_await finish();
            outcome = m_stream.protocol->handle_text(m_stream.app, context(), event.data);
        } else {
            outcome = m_stream.protocol->handle_binary(m_stream.app, context(), event.data);
        }
        switch (outcome.kind) {
            case FrameOutcome::Kind::ignored: co_return std::nullopt;
            // Applied frames and reconnects the protocol asks for both reset the streak, so the
            // next back-off is the shortest (backoff_delay(0) counts as 1, which gives 500 ms); a
            // failed frame keeps the streak growing.
            case FrameOutcome::Kind::applied: m_streak = 0; co_return std::nullopt;
            case FrameOutcome::Kind::reconnect: m_streak = 0; co_return Next::reconnect;
            case FrameOutcome::Kind::failed: error(outcome.error); co_return Next::reconnect;
            case FrameOutcome::Kind::finished: co_return co_await finish();
        }
        co_return std::nullopt;
    }

    Next closed() {
        state(kStateClosed);
        return Next::end;
    }

    // The close frame goes out and the provider gets a moment to answer it; then the task ends.
    Task<Next> finish() {
        // The close is sent on its own task so this loop can keep draining the inbox while it is
        // in flight.
        auto closing = send_close(m_socket, m_inbox);
        core::spawn_task(m_stream.app.runtime(), std::move(closing));
        const auto until = std::chrono::steady_clock::now() + m_stream.clock->network_wall(kCloseAnswerWait);
        while (!aborted() && std::chrono::steady_clock::now() < until) {
            // Frames other than a close or an error are taken and discarded while waiting; the
            // wait ends early when either arrives, and otherwise after kCloseAnswerWait.
            if (auto received = m_inbox->take(m_connection);
                received && (!*received || (*received)->kind == net::WebSocketEvent::Kind::close))
                break;
            co_await m_inbox->wait(until);
        }
        co_return closed();
    }

    ProviderStream m_stream;
    std::shared_ptr<Inbox> m_inbox;
    std::shared_ptr<net::WebSocket> m_socket;
    // drop_connection increments it, and the reader of each connection tags its frames with the
    // value current when it started.
    std::uint64_t m_connection = 0;  // frames of dropped connections are told apart by it
    // Failed attempts in a row, counting the current one; 0 after a settled connection or an
    // applied frame.
    std::uint32_t m_streak = 0;
    std::uint32_t m_connections = 0;
    ProviderTimeline m_timeline;
    TimePoint m_last_activity{};
    TimePoint m_established{};
    std::optional<TimePoint> m_ping_sent;
    // Set once end-of-audio has been handled; while set, no audio is taken and the deadline bounds
    // the close.
    std::optional<TimePoint> m_closing_deadline;
    bool m_first_frame_logged = false;
    bool m_first_audio_logged = false;
    static constexpr std::string_view kStateClosed = "closed";
};

// The shared_ptr copy in the coroutine frame keeps the StreamTask alive until run completes.
Task<void> run_stream(std::shared_ptr<StreamTask> task) { co_await task->run(); }

}  // namespace

std::chrono::milliseconds backoff_delay(std::uint32_t streak) {
    // Example: streak 3 gives 2 doublings, so 2000 ms; streak 7 caps at 5 doublings (16000 ms),
    // which is then clamped to 15000 ms; streak 0 is treated as 1, giving 500 ms.
    const std::uint32_t doublings = std::min<std::uint32_t>(std::max<std::uint32_t>(streak, 1) - 1, 5);
    return std::min(std::chrono::milliseconds(500) * (1u << doublings), std::chrono::milliseconds(15'000));
}

void spawn_provider_stream(ProviderStream stream) {
    core::Runtime& runtime = stream.app.runtime();
    auto task = std::make_shared<StreamTask>(std::move(stream));
    core::spawn_task(runtime, run_stream(std::move(task)));
}

}  // namespace quarn::live_translation
