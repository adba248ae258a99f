// ACP connections against the scripted fake: the event stream forwarded into the opening window's
// channel in order, posts on it, its end by close, by its window's destruction and on its own.

#include <future>
#include <regex>

#include "core/clock.h"
#include "logging/logging.h"
#include "workbuddy_app.h"

namespace quarn::workbuddy::testing {
namespace {

using namespace std::chrono_literals;

// Body of the held stream: one event, after which the fake keeps the connection open.
constexpr std::string_view kHeld = "data: {\"hello\":1}\n\n";

// Every event the fake streams, with bytes that are not text among them.
std::string event_stream() {
    // Builds 400 numbered events, each carrying a two-byte UTF-8 letter, then one event of raw
    // bytes that are not valid UTF-8. The forwarded chunks must reproduce all of them unchanged.
    std::string body;
    for (int i = 0; i < 400; ++i) body += fmt::format("id: {}\ndata: {{\"n\":{},\"text\":\"é\"}}\n\n", i, i);
    constexpr char raw[] = "data: \x00\xff\xfe\x80 raw\n\n";
    // sizeof counts the terminating NUL, hence the -1. Building from a length keeps the embedded
    // zero byte that a C-string constructor would stop at.
    body += std::string(raw, sizeof raw - 1);
    return body;
}

// Fake RPC endpoint. It switches on the posted message's "method": a refused negotiation, a body
// that is not text, a 500, a dropped connection. Any other method gets a JSON-RPC result holding
// the size of the body it received.
HttpReply answer_post(const RecordedRequest& request) {
    // Parses without throwing, so a body that is not JSON yields a non-object and falls through to
    // the default reply.
    auto message = Parsed::parse(request.body, nullptr, false);
    const std::string method = message.is_object() ? message.value("method", "") : "";
    if (method == "negotiate") {
        HttpReply refused = HttpReply::status_only(406, "send Accept: application/json, text/event-stream");
        return refused;
    }
    if (method == "bad-text") return HttpReply::ok("ok \xff\xfe end", "application/json");
    if (method == "fail") return HttpReply::status_only(500, R"({"error":"boom"})");
    if (method == "drop") return HttpReply::drop();
    return HttpReply::ok(fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"size":{}}}}})", request.body.size()),
                         "application/json");
}

// Fake ACP server: every POST goes to the RPC answers, and each GET path picks one kind of stream
// or refusal.
HttpReply route(const RecordedRequest& request) {
    if (request.method == "POST") return answer_post(request);
    const std::string path = request.path();
    if (path == "/events") {
        HttpReply reply = HttpReply::ok(event_stream(), "text/event-stream");
        reply.headers.emplace_back("acp-connection-id", "conn-42");
        // The event stream is sent chunked and in 1500-byte pieces with 1 ms pauses. The client
        // therefore receives it in many reads.
        reply.chunked = true;
        reply.trickle_bytes = 1500;
        reply.trickle_pause = 1ms;
        return reply;
    }
    if (path == "/held") return held_stream(std::string(kHeld));
    if (path == "/cut") {
        HttpReply cut = held_stream("data: first\n\n");
        // The hex size 40 announces a 64-byte chunk, but fewer bytes follow before the connection
        // closes, so the stream ends mid-chunk.
        cut.raw += "40\r\ndata: cut he";  // a chunk announced, then the connection ends inside it
        cut.after = HttpReply::After::close;
        return cut;
    }
    if (path == "/unauthorized") return HttpReply::status_only(401, R"({"error":"token"})");
    if (path == "/moved") return HttpReply::redirect(302, "https://evil.example/");
    if (path == "/no-id") return HttpReply::ok("data: x\n\n", "text/event-stream");
    if (path == "/empty-id") {
        HttpReply reply = HttpReply::ok("data: x\n\n", "text/event-stream");
        reply.headers.emplace_back("acp-connection-id", "");
        return reply;
    }
    if (path == "/bad-id") {
        // The connection id carries a byte outside ASCII, and the test expects that to count as no
        // id.
        HttpReply reply = held_stream("data: x\n\n", "conn-\x80");
        return reply;
    }
    // The fake accepts the request and never answers, so only the client's timeout ends it.
    if (path == "/stall") return HttpReply::stall();
    return HttpReply::status_only(404);
}

// Runs the fake server for each test. The helpers open connections, post to them and close them as
// a given window.
class AcpConnections : public WorkBuddyApp {
protected:
    void SetUp() override { start(route); }

    // A connection of `window` that stays open; its handle.
    std::string open_held(std::uint32_t channel, std::string window = "main") {
        // Waits for the first forwarded chunk, so the stream is known to be flowing before the
        // handle is returned.
        auto opened = open("https://acp.workbuddy.test/held", channel, window);
        EXPECT_TRUE(opened.ok) << opened.json;
        if (!opened.ok) return {};
        EXPECT_TRUE(quarn::testing::eventually([&] { return !messages(window, channel).empty(); }));
        return value_of(opened)["handle"];
    }
    ReplyOutcome post(const std::string& handle, const std::string& body, std::string window = "main") {
        return call("workbuddy_acp_post", {{"handle", handle}, {"body", body}}, std::move(window));
    }
    ReplyOutcome close(const std::string& handle, std::string window = "main") {
        return call("workbuddy_acp_close", {{"handle", handle}}, std::move(window));
    }
};

TEST_F(AcpConnections, TheEventStreamReachesTheChannelPieceByPieceInOrderThenClosed) {
    logging::LineCapture log;
    // The fourth argument is the bearer token; the test then checks that the token never appears
    // in the log.
    auto opened = open("https://acp.workbuddy.test/events?session=7", 5, "main", "sekrit-token-7");
    ASSERT_TRUE(opened.ok) << opened.json;
    const std::string answer = opened.json;
    std::smatch parts;
    // A successful open answers the HTTP status, a fresh handle and the server's
    // acp-connection-id, in that key order.
    ASSERT_TRUE(std::regex_match(answer, parts, std::regex(R"re(\{"status":200,"handle":"([0-9a-f-]{36})","connectionId":"conn-42"\})re")))
        << answer;
    const std::string handle = parts[1];
    // The handle has the version-4 UUID layout: a 4 leads the third group and 8 to b leads the
    // fourth.
    EXPECT_TRUE(std::regex_match(handle, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

    // Waits until the channel's last message is "closed", that is, until the stream has ended on
    // its own.
    ASSERT_TRUE(ends_with("main", 5, "closed"));
    auto got = messages("main", 5);
    ASSERT_GE(got.size(), 3u);
    // Every message before the last is a chunk, with "kind" as its first key.
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(got[i]["kind"], "chunk") << i;
        EXPECT_EQ(got[i].begin().key(), "kind") << "kind comes first";
    }
    EXPECT_EQ(got.back().dump(), R"({"kind":"closed"})");
    // Joined, the chunks reproduce the body byte for byte, including the raw bytes at its end.
    EXPECT_EQ(joined_chunks(got), event_stream());

    auto request = server->requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/events?session=7");
    EXPECT_EQ(request.header("host"), "acp.workbuddy.test");
    EXPECT_EQ(request.header("authorization"), "Bearer sekrit-token-7");
    EXPECT_EQ(request.header("accept"), "text/event-stream");

    // The connection ended on its own: it is gone.
    EXPECT_EQ(state()->open_connections(), 0u);
    // A connection that ended is removed. Posting to it then fails, while closing it again still
    // answers null.
    EXPECT_EQ(post(handle, R"({"jsonrpc":"2.0","method":"x"})").json, error_json("WorkBuddy connection closed"));
    EXPECT_EQ(close(handle).json, "null");

    auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.ends_with("[quarn_app::workbuddy] [workbuddy-acp-http] method=GET status=200");
    }));
    for (const auto& line : lines) EXPECT_EQ(line.find("sekrit-token-7"), std::string::npos) << line;
}

// A refusing status, such as 401 or a 302 redirect, is answered as a result with null handle and
// id, and the redirect is not followed. A 200 without a usable connection id is an error. Neither
// opens a connection or sends anything to the channel.
TEST_F(AcpConnections, AnswersThatOpenNoConnection) {
    struct Row {
        std::string path;
        std::string answer;  // the result, or the error text
        bool ok;
    } rows[] = {
        {"/unauthorized", R"({"status":401,"handle":null,"connectionId":null})", true},
        {"/moved", R"({"status":302,"handle":null,"connectionId":null})", true},
        {"/no-id", "WorkBuddy ACP connection ID missing", false},
        {"/empty-id", "WorkBuddy ACP connection ID missing", false},
        {"/bad-id", "WorkBuddy ACP connection ID missing", false},
    };
    std::uint32_t channel = 10;
    for (const Row& row : rows) {
        auto opened = open("https://acp.workbuddy.test" + row.path, ++channel);
        EXPECT_EQ(opened.ok, row.ok) << row.path;
        EXPECT_EQ(opened.json, row.ok ? row.answer : error_json(row.answer)) << row.path;
        EXPECT_TRUE(messages("main", channel).empty()) << row.path;
    }
    EXPECT_EQ(state()->open_connections(), 0u);
    // Plain http, a host outside the service's domain and a URL without a scheme are refused
    // before any request is made.
    EXPECT_EQ(open("http://acp.workbuddy.test/held", 30).json, error_json("untrusted WorkBuddy cloud URL"));
    EXPECT_EQ(open("https://evil.example/held", 31).json, error_json("untrusted WorkBuddy cloud URL"));
    EXPECT_EQ(open("acp.workbuddy.test/held", 32).json, error_json("invalid WorkBuddy URL"));
}

TEST_F(AcpConnections, AServiceOutOfReachOrSilentFailsWithinItsLimit) {
    // A host whose certificate the fake does not have.
    EXPECT_EQ(open("https://stranger.workbuddy.test/held", 1).json, error_json("WorkBuddy connection failed"));

    // The timeout runs on the installed manual clock, so the test can move time forward instead of
    // waiting for it.
    core::ManualClock clock;
    core::ScopedClock installed(clock);
    const std::size_t timers = clock.pending_timers();
    auto pending = std::async(std::launch::async, [&] { return open("https://acp.workbuddy.test/stall", 2); });
    // The open has registered its timeout timer and its request has reached the server, so it is
    // really stalled.
    ASSERT_TRUE(clock.wait_for_timers(timers + 1));
    ASSERT_TRUE(quarn::testing::eventually([&] { return server->request_count() > 0; }));
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    // Advancing the manual clock by 20 s passes the open's timeout. The open then fails and leaves
    // no connection behind.
    clock.advance(20s);
    EXPECT_EQ(pending.get().json, error_json("WorkBuddy connection timed out"));
    EXPECT_EQ(state()->open_connections(), 0u);
}

TEST_F(AcpConnections, PostsCarryTheMessageAndAnswerWhateverTheStatus) {
    const std::string handle = open_held(3);
    // Pads the params so that the whole message is exactly 2,000,000 bytes.
    std::string big = R"({"jsonrpc":"2.0","method":"big","params":")";
    // That size is still accepted; one byte more is refused as too large.
    big += std::string(2'000'000 - big.size() - 2, 'p') + "\"}";
    ASSERT_EQ(big.size(), 2'000'000u);
    struct Row {
        std::string body;
        std::string answer;  // the result, or the error text
        // Posts answer with the status and body of any HTTP reply, 500 included. Bytes that are
        // not text become replacement characters. Only a failed submission and messages refused
        // locally are errors.
        bool ok;
    } rows[] = {
        {R"({"jsonrpc":"2.0","id":1,"method":"session/prompt"})", R"({"status":200,"body":"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"size\":50}}"})", true},
        {big, R"({"status":200,"body":"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"size\":2000000}}"})", true},
        {big + " ", "WorkBuddy RPC request too large", false},
        {R"({"jsonrpc":"2.0","method":"fail"})", R"({"status":500,"body":"{\"error\":\"boom\"}"})", true},
        {R"({"jsonrpc":"2.0","method":"bad-text"})", "{\"status\":200,\"body\":\"ok \xef\xbf\xbd\xef\xbf\xbd end\"}", true},
        {R"({"jsonrpc":"2.0","method":"drop"})", "WorkBuddy RPC submission failed", false},
        {"not json", "invalid WorkBuddy RPC request", false},
        {R"({"jsonrpc":"2.0"} x)", "invalid WorkBuddy RPC request", false},
        {R"({"jsonrpc":2})", "invalid WorkBuddy RPC version", false},
        {R"({"jsonrpc":"2.0 "})", "invalid WorkBuddy RPC version", false},
        {R"({"method":"x"})", "invalid WorkBuddy RPC version", false},
        {R"([{"jsonrpc":"2.0","method":"x"}])", "invalid WorkBuddy RPC version", false},
        {R"("2.0")", "invalid WorkBuddy RPC version", false},
    };
    for (const Row& row : rows) {
        const std::size_t requests = server->request_count();
        auto posted = post(handle, row.body);
        EXPECT_EQ(posted.json, row.ok ? row.answer : error_json(row.answer)) << row.body.substr(0, 60);
        // Refused messages never leave.
        if (row.answer.starts_with("invalid") || row.answer.ends_with("too large")) {
            EXPECT_EQ(server->request_count(), requests) << row.body.substr(0, 60);
        }
    }
    auto sent = server->requests();
    // The first POST is the session/prompt row. It goes to the path the connection was opened on,
    // with the body unchanged.
    auto first_post = std::ranges::find(sent, std::string("POST"), &RecordedRequest::method);
    ASSERT_NE(first_post, sent.end());
    EXPECT_EQ(first_post->target, "/held");
    EXPECT_EQ(first_post->body, R"({"jsonrpc":"2.0","id":1,"method":"session/prompt"})");
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& [name, value] : first_post->headers)
        for (std::string_view wanted : {"Authorization", "Acp-Connection-Id", "Content-Type", "Accept"})
            if (name == wanted) ours.emplace_back(name, value);
    // The post carries the bearer token, the connection's id and the JSON content type, and
    // accepts both JSON and event streams. These headers are checked in this order.
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer acp-token"},
                                                                      {"Acp-Connection-Id", "conn-1"},
                                                                      {"Content-Type", "application/json"},
                                                                      {"Accept", "application/json, text/event-stream"}}));
    // The stream goes on meanwhile.
    EXPECT_EQ(state()->open_connections("main"), 1u);
}

TEST_F(AcpConnections, ARefusedNegotiationIsAnAnswerAndAWarning) {
    // A 406 to a post is still answered as a result, and it is also logged as a warning that names
    // which Accept types the server required.
    const std::string handle = open_held(3);
    logging::LineCapture log;
    auto posted = post(handle, R"({"jsonrpc":"2.0","method":"negotiate"})");
    EXPECT_EQ(posted.json, R"({"status":406,"body":"send Accept: application/json, text/event-stream"})");
    auto lines = log.lines();
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.ends_with("[WARN][quarn_app::workbuddy] [workbuddy-acp-http] negotiation-rejected requires_json=true "
                              "requires_sse=true");
    })) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.ends_with("[workbuddy-acp-http] method=POST status=406");
    }));
}

// Only the window that opened a connection may post to it or close it. Closing twice, or closing a
// handle never opened, answers null.
TEST_F(AcpConnections, OnlyTheOpeningWindowPostsOrClosesAndAClosedStreamSaysNoMore) {
    ASSERT_TRUE(windows->create_window({.label = "other"}));
    const std::string handle = open_held(4);
    const std::string message = R"({"jsonrpc":"2.0","method":"x"})";
    EXPECT_EQ(post(handle, message, "other").json, error_json("WorkBuddy connection owner mismatch"));
    EXPECT_EQ(close(handle, "other").json, error_json("WorkBuddy connection owner mismatch"));
    // Still the owner's.
    EXPECT_TRUE(post(handle, message).ok);
    EXPECT_EQ(state()->open_connections("main"), 1u);

    EXPECT_EQ(close(handle).json, "null");
    EXPECT_EQ(state()->open_connections(), 0u);
    // Closing also ends the server side of the connection.
    EXPECT_TRUE(quarn::testing::eventually([&] { return server->open_connections() == 0; }));
    EXPECT_EQ(post(handle, message).json, error_json("WorkBuddy connection closed"));
    EXPECT_EQ(close(handle).json, "null");
    EXPECT_EQ(close("never-opened").json, "null");
    // Gives any late message time to arrive: after the close, nothing beyond the held stream's one
    // chunk is forwarded.
    std::this_thread::sleep_for(200ms);
    auto got = messages("main", 4);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(joined_chunks(got), kHeld);
}

// A stream cut inside a chunk forwards what arrived, then exactly one "interrupted" error, then
// "closed", and leaves no connection open.
TEST_F(AcpConnections, AStreamCutMidwayIsInterruptedThenClosed) {
    ASSERT_TRUE(open("https://acp.workbuddy.test/cut", 6).ok);
    ASSERT_TRUE(ends_with("main", 6, "closed"));
    auto got = messages("main", 6);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[got.size() - 2].dump(), R"({"kind":"error","message":"WorkBuddy connection interrupted"})");
    EXPECT_TRUE(joined_chunks(got).starts_with("data: first\n\n"));
    EXPECT_EQ(std::ranges::count_if(got, [](const Parsed& m) { return m["kind"] == "error"; }), 1);
    EXPECT_EQ(state()->open_connections(), 0u);
}

// Destroying a window ends only that window's connections. The other window's stream still works.
TEST_F(AcpConnections, DestroyingAWindowEndsExactlyItsConnections) {
    ASSERT_TRUE(windows->create_window({.label = "other"}));
    const std::string mine = open_held(7);
    const std::string theirs = open_held(8, "other");
    const std::string theirs_too = open_held(9, "other");
    ASSERT_EQ(server->open_connections(), 3u);
    ASSERT_TRUE(windows->destroy("other"));
    ASSERT_TRUE(quarn::testing::eventually([&] { return state()->open_connections("other") == 0; }));
    EXPECT_TRUE(quarn::testing::eventually([&] { return server->open_connections() == 1; }));
    EXPECT_EQ(state()->open_connections("main"), 1u);
    EXPECT_TRUE(post(mine, R"({"jsonrpc":"2.0","method":"x"})").ok);
    EXPECT_EQ(messages("main", 7).size(), 1u);
}

// Opening one connection beyond kMaxConnectionsPerWindow is refused for that window. Another
// window can still open its own.
TEST_F(AcpConnections, AWindowHoldsABoundedNumberOfConnections) {
    ASSERT_TRUE(windows->create_window({.label = "other"}));
    std::uint32_t channel = 100;
    for (std::size_t i = 0; i < kMaxConnectionsPerWindow; ++i) ASSERT_FALSE(open_held(++channel).empty()) << i;
    EXPECT_EQ(open("https://acp.workbuddy.test/held", ++channel).json, error_json("WorkBuddy connection limit reached"));
    EXPECT_FALSE(open_held(++channel, "other").empty());
    EXPECT_EQ(state()->open_connections("main"), kMaxConnectionsPerWindow);
}

}  // namespace
}  // namespace quarn::workbuddy::testing
