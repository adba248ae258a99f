// The OpenAPI relay against the fake: the path below the fixed base, the method as given, the body
// and its type only when given, every status an answer.

#include <future>

#include "core/clock.h"
#include "logging/logging.h"
#include "workbuddy_app.h"

namespace quarn::workbuddy::testing {
namespace {

using namespace std::chrono_literals;

HttpReply route(const RecordedRequest& request) {
    const std::string path = request.path();
    if (path == "/openapi/v2/unauthorized") return HttpReply::status_only(401, R"({"code":401,"message":"bad token"})");
    if (path == "/openapi/v2/moved") return HttpReply::redirect(302, "https://evil.example/");
    if (path == "/openapi/v2/bad-text") return HttpReply::ok("a\xff" "b", "application/json");
    if (path == "/openapi/v2/slow") return HttpReply::stall();
    return HttpReply::ok(R"({"ok":true})", "application/json");
}

class OpenApiRelay : public WorkBuddyApp {
protected:
    void SetUp() override { start(route); }

    ReplyOutcome relay(json::Json request) { return call("workbuddy_openapi", {{"req", std::move(request)}}); }
    static json::Json request(std::string path, std::string method, json::Json body = nullptr,
                              std::string token = "open-token") {
        json::Json req = {{"path", path}, {"method", method}, {"accessToken", token}};
        if (!body.is_discarded()) req["body"] = body;
        return req;
    }
};

TEST_F(OpenApiRelay, RequestsGoBelowTheFixedBaseAsTheFrontEndGaveThem) {
    struct Row {
        json::Json req;
        std::string answer;  // result or error text
        bool ok;
        // What the fake saw, when it saw anything.
        std::string method;
        std::string target;
        std::optional<std::string> content_type;
        std::string body;
    } rows[] = {
        {request("/agents?limit=5&after=a%20b", "GET"), R"({"status":200,"body":"{\"ok\":true}"})", true, "GET",
         "/openapi/v2/agents?limit=5&after=a%20b", std::nullopt, ""},
        {request("/agents", "get"), R"({"status":200,"body":"{\"ok\":true}"})", true, "get", "/openapi/v2/agents",
         std::nullopt, ""},
        {request("/tasks", "POST", R"({"title":"x"})"), R"({"status":200,"body":"{\"ok\":true}"})", true, "POST",
         "/openapi/v2/tasks", "application/json", R"({"title":"x"})"},
        {request("/tasks/1", "PUT", ""), R"({"status":200,"body":"{\"ok\":true}"})", true, "PUT", "/openapi/v2/tasks/1",
         "application/json", ""},
        {request("/tasks/1", "PATCH", "{}"), R"({"status":200,"body":"{\"ok\":true}"})", true, "PATCH",
         "/openapi/v2/tasks/1", "application/json", "{}"},
        {request("/tasks/1", "DELETE"), R"({"status":200,"body":"{\"ok\":true}"})", true, "DELETE", "/openapi/v2/tasks/1",
         std::nullopt, ""},
        {request("//twice", "GET"), R"({"status":200,"body":"{\"ok\":true}"})", true, "GET", "/openapi/v2//twice",
         std::nullopt, ""},
        {request("/unauthorized", "GET"), R"({"status":401,"body":"{\"code\":401,\"message\":\"bad token\"}"})", true,
         "GET", "/openapi/v2/unauthorized", std::nullopt, ""},
        {request("/moved", "GET"), R"({"status":302,"body":""})", true, "GET", "/openapi/v2/moved", std::nullopt, ""},
        {request("/bad-text", "GET"), "{\"status\":200,\"body\":\"a\xef\xbf\xbd" "b\"}", true, "GET",
         "/openapi/v2/bad-text", std::nullopt, ""},
        {request("agents", "GET"), "invalid WorkBuddy OpenAPI path: agents", false},
        {request("", "GET"), "invalid WorkBuddy OpenAPI path: ", false},
        {request("/go?to=https://evil.example", "GET"), "invalid WorkBuddy OpenAPI path: /go?to=https://evil.example", false},
        {request("/agents", ""), "invalid HTTP method: ", false},
        {request("/agents", "GE T"), "invalid HTTP method: GE T", false},
        {request("/agents", "G\xc3\xa9T"), "invalid HTTP method: G\xc3\xa9T", false},
        {json::Json{{"path", "/agents"}, {"method", "GET"}},
         "invalid args `req` for command `workbuddy_openapi`: missing field `accessToken`", false},
    };
    for (const Row& row : rows) {
        const std::size_t requests = server->request_count();
        auto relayed = relay(row.req);
        EXPECT_EQ(relayed.json, row.ok ? row.answer : error_json(row.answer)) << row.req.dump();
        if (!row.ok) {
            EXPECT_EQ(server->request_count(), requests) << row.req.dump();
            continue;
        }
        auto seen = server->requests().back();
        EXPECT_EQ(seen.method, row.method) << row.req.dump();
        EXPECT_EQ(seen.target, row.target) << row.req.dump();
        EXPECT_EQ(seen.header("host"), "app.workbuddy.test");
        EXPECT_EQ(seen.header("authorization"), "Bearer open-token");
        EXPECT_EQ(seen.header("content-type"), row.content_type) << row.req.dump();
        EXPECT_EQ(seen.body, row.body) << row.req.dump();
    }
    // Redirects are answers, never followed.
    for (const auto& seen : server->requests()) EXPECT_NE(seen.header("host"), "evil.example");
}

TEST_F(OpenApiRelay, ASilentServiceEndsTheCallAfterAMinuteOnCoresClock) {
    core::ManualClock clock;
    core::ScopedClock installed(clock);
    logging::LineCapture log;
    auto pending = std::async(std::launch::async, [&] { return relay(request("/slow", "GET", nullptr, "hidden-token")); });
    ASSERT_TRUE(quarn::testing::eventually([&] { return server->request_count() > 0; }));
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    clock.advance(61s);
    EXPECT_EQ(pending.get().json,
              error_json("error sending request for url (https://app.workbuddy.test/openapi/v2/slow): timed out"));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("hidden-token"), std::string::npos) << line;
}

}  // namespace
}  // namespace quarn::workbuddy::testing
