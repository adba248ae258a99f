// The WebSocket client against the scripted server: TLS trust, the loopback rule for plain ws,
// refused upgrades, close codes, pings, the message cap, the time-outs and cancellation.

#include <unistd.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "core/runtime.h"
#include "net/websocket_client.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/test_ca.h"
#include "support/websocket_server.h"

namespace quarn::net {
namespace {

using namespace std::chrono_literals;
using quarn::testing::RecordedRequest;
using quarn::testing::ScriptedWebSocketServer;
using quarn::testing::WebSocketScript;
using quarn::testing::WebSocketStep;
using Clock = std::chrono::steady_clock;
using EventKind = WebSocketEvent::Kind;

std::string describe(const WebSocketResult<WebSocketEvent>& event) {
    if (!event) return "error: " + event.error().text;
    switch (event->kind) {
        case EventKind::text: return "text " + event->data;
        case EventKind::binary: return fmt::format("binary {} bytes", event->data.size());
        case EventKind::ping: return "ping " + event->data;
        case EventKind::pong: return "pong " + event->data;
        case EventKind::close:
            return event->close_code ? fmt::format("close {} {}", *event->close_code, event->data) : "close";
    }
    return "?";
}

template <typename T>
core::Task<void> deliver(core::Task<T> task, std::promise<T>* answer) {
    answer->set_value(co_await std::move(task));
}

// Runs a coroutine on the runtime and waits (bounded) for what it gives.
template <typename T>
T run(core::Runtime& runtime, core::Task<T> task) {
    std::promise<T> answer;
    auto future = answer.get_future();
    core::spawn_task(runtime, deliver(std::move(task), &answer));
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("the coroutine did not finish");
    return future.get();
}

WebSocketOptions options_with(std::optional<std::string> ca = std::nullopt) {
    WebSocketOptions options;
    options.connect_timeout = 5s;
    options.extra_ca_pem = std::move(ca);
    return options;
}

// Connects, then plays: each entry sends ("send:<text>", "close:<code>", "ping") or receives ("recv").
core::Task<std::vector<std::string>> session(std::string url, WebSocketOptions options, std::vector<std::string> plan) {
    std::vector<std::string> seen;
    auto connected = co_await WebSocket::connect(url, options);
    if (!connected) {
        seen.push_back("connect failed: " + connected.error().text);
        co_return seen;
    }
    auto& socket = **connected;
    for (const std::string& step : plan) {
        if (step == "recv") {
            seen.push_back(describe(co_await socket.receive()));
        } else if (step.starts_with("send:")) {
            auto sent = co_await socket.send_text(step.substr(5));
            if (!sent) seen.push_back("send failed: " + sent.error().text);
        } else if (step == "binary") {
            auto sent = co_await socket.send_binary(std::string("\x00\x01\x02", 3));
            if (!sent) seen.push_back("send failed: " + sent.error().text);
        } else if (step == "ping") {
            auto sent = co_await socket.ping("are you there");
            if (!sent) seen.push_back("ping failed: " + sent.error().text);
        } else if (step.starts_with("close:")) {
            auto sent = co_await socket.close(static_cast<std::uint16_t>(std::stoi(step.substr(6))), "done");
            if (!sent) seen.push_back("close failed: " + sent.error().text);
        }
    }
    co_return seen;
}

core::Task<WebSocketResult<std::unique_ptr<WebSocket>>> connect_only(std::string url, WebSocketOptions options) {
    co_return co_await WebSocket::connect(std::move(url), std::move(options));
}

class WebSocketClientTest : public ::testing::Test {
protected:
    std::vector<std::string> play(const std::string& url, std::vector<std::string> plan,
                                  WebSocketOptions options = options_with()) {
        return run(m_runtime, session(url, std::move(options), std::move(plan)));
    }
    WebSocketResult<std::unique_ptr<WebSocket>> connect(const std::string& url, WebSocketOptions options = options_with()) {
        return run(m_runtime, connect_only(url, std::move(options)));
    }

    core::Runtime m_runtime{core::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(WebSocketClientTest, EchoesTextAndBinaryWithTheHandshakeHeaders) {
    ScriptedWebSocketServer server([](const RecordedRequest&) { return WebSocketScript::play({WebSocketStep::echo()}); });
    WebSocketOptions options = options_with();
    options.headers.emplace_back("Authorization", "Bearer key");
    auto seen = play(server.url("/v1/stream?lang=en"), {"send:hello", "recv", "binary", "recv", "close:1000", "recv", "recv"},
                     options);
    EXPECT_EQ(seen, (std::vector<std::string>{"text hello", "binary 3 bytes", "close 1000 ",
                                              "error: the connection was closed"}));
    auto upgrade = server.upgrades().at(0);
    EXPECT_EQ(upgrade.target, "/v1/stream?lang=en");
    EXPECT_EQ(upgrade.header("authorization"), "Bearer key");
    EXPECT_FALSE(upgrade.header("user-agent"));
    EXPECT_TRUE(quarn::testing::eventually([&] { return server.client_close_codes() == std::vector<std::uint16_t>{1000}; }, 5s));
}

TEST_F(WebSocketClientTest, WssVerifiesTheChainAndTheHostName) {
    auto ca = quarn::testing::TestCa::create();
    auto other = quarn::testing::TestCa::create("Unknown CA");
    struct Row {
        std::string name;
        quarn::testing::TlsIdentity identity;
        std::string host;
        std::optional<std::string> trust;
        std::string expected;
    };
    std::vector<Row> rows = {
        {"trusted, by address", ca.issue_for_loopback(), "127.0.0.1", ca.certificate_pem(), "text over tls"},
        {"trusted, by name", ca.issue_for_loopback(), "localhost", ca.certificate_pem(), "text over tls"},
        {"system CAs only", ca.issue_for_loopback(), "127.0.0.1", std::nullopt,
         "connect failed: TLS handshake failed: certificate verify failed: unable to get local issuer certificate"},
        {"unknown CA", other.issue_for_loopback(), "127.0.0.1", ca.certificate_pem(),
         "connect failed: TLS handshake failed: certificate verify failed: unable to get local issuer certificate"},
        {"wrong name", ca.issue({"other.example"}), "localhost", ca.certificate_pem(),
         "connect failed: TLS handshake failed: certificate verify failed: hostname mismatch"},
        {"wrong address", ca.issue({"localhost"}), "127.0.0.1", ca.certificate_pem(),
         "connect failed: TLS handshake failed: certificate verify failed: IP address mismatch"},
    };
    for (const Row& row : rows) {
        ScriptedWebSocketServer server(
            [](const RecordedRequest&) { return WebSocketScript::play({WebSocketStep::text("over tls")}); }, row.identity);
        auto seen = play(server.url("/", row.host), {"recv"}, options_with(row.trust));
        ASSERT_FALSE(seen.empty()) << row.name;
        EXPECT_EQ(seen.front(), row.expected) << row.name;
    }
}

// A header value with a line break would end the upgrade's header early: nothing is sent.
TEST_F(WebSocketClientTest, UpgradeHeadersThatCannotBeSentAsGivenAreRefused) {
    ScriptedWebSocketServer server([](const RecordedRequest&) { return WebSocketScript::play({WebSocketStep::echo()}); });
    for (const auto& [name, value, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"X-Api-Key", "k\r\nX-Injected: 1", "header X-Api-Key holds a line break"},
             {"X-Api-Key", std::string("k\0x", 3), "header X-Api-Key holds a NUL"},
             {"X Api", "k", "a header name is not a token"}}) {
        WebSocketOptions options = options_with();
        options.headers.emplace_back(name, value);
        auto connected = connect(server.url("/"), std::move(options));
        ASSERT_FALSE(connected) << text;
        EXPECT_EQ(connected.error().kind, WebSocketError::Kind::request);
        EXPECT_EQ(connected.error().text, text);
    }
    EXPECT_TRUE(server.upgrades().empty());
}

TEST_F(WebSocketClientTest, PlainWsOnlyToTheLoopbackHostAsParsed) {
    struct Row {
        std::string url;
        std::string text;
    };
    for (const Row& row : std::vector<Row>{
             {"ws://localhost.evil/", "plain ws is allowed to the loopback host only: ws://localhost.evil/"},
             {"ws://localhost@evil/", "plain ws is allowed to the loopback host only: ws://localhost@evil/"},
             {"ws://example.com/?token=t", "plain ws is allowed to the loopback host only: ws://example.com/?token=REDACTED"},
             {"ws://127.0.0.1.example.com/", "plain ws is allowed to the loopback host only: ws://127.0.0.1.example.com/"},
             {"https://127.0.0.1/", "not a ws or wss URL: https://127.0.0.1/"},
             {"wss:///path", "invalid WebSocket URL: wss:///path"},
             {"not a url", "invalid WebSocket URL: not a url"},
         }) {
        auto connected = connect(row.url);
        ASSERT_FALSE(connected) << row.url;
        EXPECT_EQ(connected.error().kind, WebSocketError::Kind::url) << row.url;
        EXPECT_EQ(connected.error().text, row.text);
    }
    ScriptedWebSocketServer server([](const RecordedRequest&) { return WebSocketScript::play({WebSocketStep::text("local")}); });
    for (std::string host : {"127.0.0.1", "localhost"})
        EXPECT_EQ(play(server.url("/", host), {"recv"}), std::vector<std::string>{"text local"}) << host;
}

TEST_F(WebSocketClientTest, RefusedUpgradesHandOverStatusAndBody) {
    ScriptedWebSocketServer server([](const RecordedRequest& r) {
        if (r.target == "/busy") return WebSocketScript::refuse(429, "slow down");
        return WebSocketScript::refuse(401, "{\"error\":\"bad key\"}");
    });
    auto denied = connect(server.url("/key"));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, WebSocketError::Kind::refused);
    EXPECT_EQ(denied.error().status, 401);
    EXPECT_EQ(denied.error().body, "{\"error\":\"bad key\"}");
    EXPECT_EQ(denied.error().text, "HTTP error: 401 Unauthorized");
    auto busy = connect(server.url("/busy"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().status, 429);
    EXPECT_EQ(busy.error().text, "HTTP error: 429 Too Many Requests");
}

TEST_F(WebSocketClientTest, CloseFramesCarryTheirCodeAndReason) {
    ScriptedWebSocketServer server([](const RecordedRequest& r) {
        if (r.target == "/bye") return WebSocketScript::play({WebSocketStep::text("last"), WebSocketStep::close(4001, "bye")});
        if (r.target == "/plain") return WebSocketScript::play({WebSocketStep::close(1000)});
        return WebSocketScript::play({WebSocketStep::drop()});
    });
    EXPECT_EQ(play(server.url("/bye"), {"recv", "recv", "recv"}),
              (std::vector<std::string>{"text last", "close 4001 bye", "error: the connection was closed"}));
    EXPECT_EQ(play(server.url("/plain"), {"recv"}), std::vector<std::string>{"close 1000 "});
    EXPECT_EQ(play(server.url("/dropped"), {"recv", "send:after"}),
              (std::vector<std::string>{"error: the connection ended", "send failed: the connection ended"}));
}

TEST_F(WebSocketClientTest, PingsAreAnsweredAndReported) {
    ScriptedWebSocketServer server([](const RecordedRequest&) {
        return WebSocketScript::play({WebSocketStep::ping("hello?"), WebSocketStep::text("after ping")});
    });
    EXPECT_EQ(play(server.url("/"), {"recv", "recv", "ping", "recv"}),
              (std::vector<std::string>{"ping hello?", "text after ping", "pong are you there"}));
    EXPECT_TRUE(quarn::testing::eventually([&] { return server.pongs() == 1; }, 5s));
}

TEST_F(WebSocketClientTest, MessagesAboveTheCapEndTheConnection) {
    ScriptedWebSocketServer server([](const RecordedRequest&) {
        return WebSocketScript::play({WebSocketStep::text(std::string(1000, 'a')), WebSocketStep::binary(std::string(1001, 'b'))});
    });
    WebSocketOptions options = options_with();
    options.max_message_bytes = 1000;
    auto seen = play(server.url("/"), {"recv", "recv"}, options);
    EXPECT_EQ(seen, (std::vector<std::string>{"text " + std::string(1000, 'a'),
                                              "error: message larger than the limit of 1000 bytes"}));
}

TEST_F(WebSocketClientTest, AFrameCutShortIsAnErrorNotAHang) {
    ScriptedWebSocketServer server([](const RecordedRequest&) { return WebSocketScript::play({WebSocketStep::cut_frame()}); });
    const auto started = Clock::now();
    EXPECT_EQ(play(server.url("/"), {"recv"}), std::vector<std::string>{"error: the connection ended"});
    EXPECT_LT(Clock::now() - started, 5s);
}

TEST_F(WebSocketClientTest, IdleConnectionsEndAtTheirLimit) {
    ScriptedWebSocketServer server([](const RecordedRequest&) {
        return WebSocketScript::play({WebSocketStep::text("then silence"), WebSocketStep::silence(10s)});
    });
    WebSocketOptions options = options_with();
    options.idle_timeout = 400ms;
    const auto started = Clock::now();
    EXPECT_EQ(play(server.url("/"), {"recv", "recv"}, options),
              (std::vector<std::string>{"text then silence", "error: no data received for 400 ms"}));
    EXPECT_LT(Clock::now() - started, 3s);
}

TEST_F(WebSocketClientTest, ConnectIsBoundedAndCancellable) {
    quarn::testing::SilentListener silent;
    for (std::string scheme : {"ws", "wss"}) {
        WebSocketOptions options = options_with();
        options.connect_timeout = 400ms;
        const auto started = Clock::now();
        auto connected = connect(silent.url(scheme), options);
        ASSERT_FALSE(connected) << scheme;
        EXPECT_EQ(connected.error().kind, WebSocketError::Kind::timeout) << scheme;
        EXPECT_EQ(connected.error().text, "connection timed out");
        EXPECT_LT(Clock::now() - started, 3s) << scheme;
    }
    std::stop_source stop;
    WebSocketOptions options = options_with();
    options.connect_timeout = 20s;
    options.stop = stop.get_token();
    std::jthread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = Clock::now();
    auto connected = connect(silent.url("wss"), options);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, WebSocketError::Kind::cancelled);
    EXPECT_LT(Clock::now() - started, 3s);
}

core::Task<std::string> receive_until_cancelled(WebSocket* socket) { co_return describe(co_await socket->receive()); }

TEST_F(WebSocketClientTest, CancelEndsAWaitingReceiveFromAnotherThread) {
    ScriptedWebSocketServer server([](const RecordedRequest&) { return WebSocketScript::play({WebSocketStep::silence(10s)}); });
    auto connected = connect(server.url("/"));
    ASSERT_TRUE(connected) << connected.error().text;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(200ms);
        (*connected)->cancel();
    });
    const auto started = Clock::now();
    EXPECT_EQ(run(m_runtime, receive_until_cancelled(connected->get())), "error: connection cancelled");
    EXPECT_LT(Clock::now() - started, 3s);
    EXPECT_EQ(run(m_runtime, receive_until_cancelled(connected->get())), "error: connection cancelled");
}

}  // namespace
}  // namespace quarn::net
