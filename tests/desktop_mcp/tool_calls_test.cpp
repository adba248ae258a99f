// Tool calls: forwarded to the main window, answered through desktop_mcp_complete, bounded in
// size, time and number, and dropped from the waiting table when their client leaves.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "desktop_mcp/mcp_app.h"
#include "net/http_server.h"
#include "shell/event_table.h"

namespace quarn::desktop_mcp::testing {
namespace {

using namespace std::chrono_literals;
using quarn::testing::eventually;
using quarn::testing::RawConnection;

// Checks how tools/call requests travel: the host emits an event to the main window and keeps each
// call pending under its requestId. The HTTP client gets its answer when desktop_mcp_complete
// supplies a result, when thirty seconds pass, or when the token is rotated. The fixture reads the
// pending table and the server's open connection count under state_lock. start_call writes a
// request on its own RawConnection, so a call can wait while the test acts. Sixteen calls may wait
// at once; a seventeenth connection is closed unanswered, and a client that disconnects frees its
// place.
std::string call_body(int id, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":)" + params + "}";
}

// The smallest tool result, one text item, as the front end would return it.
Json text_result(const std::string& text) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

class McpToolCalls : public McpEndpoint {
protected:
    // Both counters read inner under state_lock; a null server counts as no open connections.
    std::size_t pending_count() const {
        auto mcp = state();
        std::lock_guard lock(mcp->state_lock);
        return mcp->inner.pending.size();
    }
    std::size_t open_connections() const {
        auto mcp = state();
        std::lock_guard lock(mcp->state_lock);
        return mcp->inner.server ? mcp->inner.server->open_connections() : 0;
    }
    // A tools/call on a connection left open; the answer is read later.
    std::unique_ptr<RawConnection> start_call(int id, const std::string& params = R"({"name":"get_cloud_user"})") {
        // The request is written by hand with Content-Length and Connection: close, so the server
        // closes after answering and read_until_closed returns the whole response.
        auto client = std::make_unique<RawConnection>(port);
        const std::string body = call_body(id, params);
        std::string request = "POST /mcp HTTP/1.1\r\n";
        for (const auto& [name, value] : good_headers()) request += name + ": " + value + "\r\n";
        request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        client->send(request);
        return client;
    }
    // Everything after the first blank line, that is, the HTTP body.
    static std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }
};

TEST_F(McpToolCalls, TheFrontEndsAnswerIsTheResultAndArgumentsArriveAsSent) {
    // The front end echoes the whole forwarded request as text, so the test sees the name,
    // arguments and requestId the host sent.
    answer = [](const Json& request) -> std::optional<Json> {
        return Json{{"content", Json::array({Json{{"type", "text"}, {"text", request.dump()}}})}, {"isError", false}};
    };
    struct Case {
        std::string params;
        Json forwarded_arguments;
    };
    // Absent arguments arrive as an empty object and an explicit null stays null. Other values
    // pass through unvalidated, even an out-of-range limit and an unknown key.
    const std::vector<Case> cases = {
        {R"({"name":"get_local_note"})", Json::object()},
        {R"({"name":"get_local_note","arguments":null})", nullptr},
        {R"({"name":"get_local_meeting","arguments":{"content":"notes"}})", Json{{"content", "notes"}}},
        {R"({"name":"list_local_todos","arguments":{"status":"bogus","limit":5000,"extra":[1]}})",
         Json{{"status", "bogus"}, {"limit", 5000}, {"extra", {1}}}},
    };
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto got = post(call_body(++id, c.params));
        ASSERT_EQ(got.status, 200);
        Json body = Json::parse(got.body);
        EXPECT_EQ(body["id"], id);
        Json request = Json::parse(std::string(body["result"]["content"][0]["text"]));
        EXPECT_EQ(request["arguments"], c.forwarded_arguments);
        EXPECT_EQ(request["name"], Json::parse(c.params)["name"]);
        // Each requestId must be a version 4 UUID in lower-case hexadecimal.
        EXPECT_TRUE(std::regex_match(std::string(request["requestId"]),
                                     std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    }
    // The event went to the main window alone, its members in ascending order.
    std::size_t seen = 0;
    for (const auto& record : windows->records())
        if (record.action == "emitted" && record.detail == "quarn-mcp-request") {
            ++seen;
            EXPECT_EQ(record.label, "main");
            EXPECT_TRUE(record.payload.starts_with(R"({"arguments":)")) << record.payload;
            // ordered_json keeps the members in the order they were written for the payload check.
            auto declared = shell::check_event_payload(record.detail, nlohmann::ordered_json::parse(record.payload));
            EXPECT_TRUE(declared) << declared.error();
        }
    EXPECT_EQ(seen, cases.size());
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(McpToolCalls, AnswersUpToTheSizeLimitPassAndLargerOnesBecomeAToolError) {
    // {"content":[{"text":"<n x>","type":"text"}]} written compactly.
    const std::size_t frame = text_result("").dump().size();
    std::atomic<std::size_t> size{0};
    // frame is the length of the result with empty text, so text of size - frame characters makes
    // the compact result exactly size bytes. size is read at call time, so one callback serves
    // both posts.
    answer = [&](const Json&) -> std::optional<Json> { return text_result(std::string(size - frame, 'x')); };
    // 2'000'000 bytes pass unchanged; one byte more is replaced by a tool error telling the client
    // to narrow its query.
    size = 2'000'000;
    auto exact = post(call_body(1, R"({"name":"get_cloud_user"})"));
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body, R"({"id":1,"jsonrpc":"2.0","result":)" + text_result(std::string(size - frame, 'x')).dump() + "}");
    size = 2'000'001;
    auto larger = post(call_body(2, R"({"name":"get_cloud_user"})"));
    EXPECT_EQ(larger.body,
              R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"Result too large; narrow your query.","type":"text"}],"isError":true}})");
}

TEST_F(McpToolCalls, OnlyTheMainWindowCompletesAndASecondAnswerChangesNothing) {
    auto client = start_call(7);
    ASSERT_TRUE(eventually([&] { return requests().size() == 1; }, 5s));
    const std::string id = requests()[0]["requestId"];
    // From another window the completion is refused and the call stays pending.
    auto refused = call("desktop_mcp_complete", {{"requestId", id}, {"result", text_result("no")}}, "about");
    EXPECT_EQ(refused.json, error_json("MCP settings belong to the main window"));
    EXPECT_EQ(pending_count(), 1u);
    EXPECT_TRUE(call("desktop_mcp_complete", {{"requestId", id}, {"result", text_result("yes")}}).ok);
    // A second completion of the same id and one with an unknown id both succeed with null and
    // change nothing; the client receives the first result.
    auto again = call("desktop_mcp_complete", {{"requestId", id}, {"result", text_result("again")}});
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.json, "null");
    EXPECT_TRUE(call("desktop_mcp_complete", {{"requestId", "unknown"}, {"result", nullptr}}).ok);
    EXPECT_EQ(body_of(client->read_until_closed()),
              R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"yes","type":"text"}]}})");
}

TEST_F(McpToolCalls, ACallWhoseClientLeavesIsDroppedAtOnce) {
    // Sixteen clients wait and leave, again and again: none of them keeps a place.
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < 16; ++i) clients.push_back(start_call(i));
        ASSERT_TRUE(eventually([&] { return pending_count() == 16; }, 10s)) << round;
        // Destroying the connections disconnects the clients while their calls still wait.
        clients.clear();
        // The call is dropped before its connection ends: wait for both, or the next one may
        // still find every place taken.
        ASSERT_TRUE(eventually([&] { return pending_count() == 0 && open_connections() == 0; }, 10s)) << round;
    }
    answer = [](const Json&) -> std::optional<Json> { return text_result("served"); };
    EXPECT_EQ(post(call_body(1, R"({"name":"get_cloud_user"})")).body,
              R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"served","type":"text"}]}})");
}

TEST_F(McpToolCalls, TheSeventeenthConnectionIsClosedUnansweredUntilAPlaceIsFree) {
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(start_call(i));
    ASSERT_TRUE(eventually([&] { return pending_count() == 16; }, 10s));
    auto seventeenth = start_call(17);
    // With sixteen calls pending, the seventeenth connection receives no bytes and is closed, and
    // the table stays at sixteen.
    EXPECT_EQ(seventeenth->read_until_closed(5s), "");
    EXPECT_TRUE(seventeenth->closed());
    EXPECT_EQ(pending_count(), 16u);

    // Which client owns the first forwarded call is not known, so every client is read briefly and
    // the one non-empty answer is kept.
    const std::string first = requests()[0]["requestId"];
    ASSERT_TRUE(call("desktop_mcp_complete", {{"requestId", first}, {"result", text_result("one")}}).ok);
    std::string answered;
    for (auto& client : clients) {
        std::string got = client->read_until_closed(100ms);
        if (!got.empty()) answered = got;
    }
    EXPECT_TRUE(answered.ends_with(R"("result":{"content":[{"text":"one","type":"text"}]}})")) << answered;
    answer = [](const Json&) -> std::optional<Json> { return text_result("late"); };
    // eventually retries until a new connection is served, since the freed place may not be
    // released at once.
    ASSERT_TRUE(eventually([&] { return post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status == 200; }, 5s));
}

TEST_F(McpToolCalls, RotatingTheTokenEndsWaitingCallsAndTheOldTokenStopsWorking) {
    auto client = start_call(3);
    ASSERT_TRUE(eventually([&] { return pending_count() == 1; }, 5s));
    // Configuring with rotate set makes a new token, and the waiting call ends with the
    // unavailable tool error.
    auto rotated = call("desktop_mcp_configure", {{"enabled", true}, {"port", port}, {"rotate", true}});
    ASSERT_TRUE(rotated.ok) << rotated.json;
    const std::string new_token = value_of(rotated)["token"];
    EXPECT_NE(new_token, token);
    EXPECT_EQ(new_token.size(), 64u);
    EXPECT_EQ(body_of(client->read_until_closed()),
              R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Quarn is unavailable. Open the desktop app and retry.","type":"text"}],"isError":true}})");
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 401);
    // Updating the fixture's token makes later posts authenticate with the new one.
    token = new_token;
    EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})").status, 200);
}

TEST_F(McpToolCalls, ACallNobodyAnswersEndsAfterThirtySeconds) {
    const auto started = std::chrono::steady_clock::now();
    // Nothing completes this call, so post blocks until the host gives up.
    auto got = post(call_body(9, R"({"name":"list_cloud_folders"})"));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body,
              R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"Quarn is unavailable. Open the desktop app and retry.","type":"text"}],"isError":true}})");
    // The bounds around thirty seconds leave room for scheduling delay, and the table must be
    // empty afterwards.
    EXPECT_GE(waited, 29s);
    EXPECT_LT(waited, 35s);
    EXPECT_EQ(pending_count(), 0u);
}

}  // namespace
}  // namespace quarn::desktop_mcp::testing
