// The endpoint over raw HTTP: the refusals in their order, JSON-RPC validation, notifications and
// the methods the host answers itself.

#include <gtest/gtest.h>

#include "desktop_mcp/mcp_app.h"

namespace quarn::desktop_mcp::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Drives the MCP endpoint over raw HTTP and checks each answer's status and exact body. A table of
// requests, each differing from a good request in one header, path, method or body, pins down the
// refusals. A missing or bad token, an odd Host or any Origin yields 401, and an oversized body
// without a token still yields 401 rather than 413. The JSON-RPC cases post only a body and
// compare the complete serialized reply, including error codes and the echoed id. The last tests
// cover notifications, initialize and tools/list, and several assert that the recorded forwarded
// requests stay empty.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
// Expected reply to kPing, with members in sorted order (id, jsonrpc, result) rather than the
// order sent, so every comparison is byte-exact.
const std::string kPong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
// Body of every 401 here, whether the token, the Host or an Origin caused the refusal, so a client
// cannot tell which check failed.
const std::string kUnauthorized = R"({"error":"MCP authentication required"})";

// Fixture adding a header-editing helper to McpEndpoint; good_headers() gives a request that the
// accepted cases below show passing every check.
class McpRequests : public McpEndpoint {
protected:
    // The good headers with one replaced (a value of none removes it) or added.
    Headers with(const std::string& name, std::optional<std::string> value) const {
        Headers headers;
        bool replaced = false;
        // The copy keeps the order of good_headers(), so an edited header stays in its original
        // position.
        for (auto [key, current] : good_headers()) {
            if (key == name) {
                replaced = true;
                // With std::nullopt the matching header is skipped, which is how the no-token and
                // no-host cases are built.
                if (value) headers.emplace_back(key, *value);
            } else {
                headers.emplace_back(key, current);
            }
        }
        // Appends only when nothing matched, so removing a header that is absent returns the good
        // headers unchanged.
        if (!replaced && value) headers.emplace_back(name, *value);
        return headers;
    }
};

// One row of a table-driven test; status and answer are the exact expected HTTP status and body,
// and the JSON-RPC test leaves method, target and headers empty.
struct RequestCase {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    int status;
    std::string answer;
};

TEST_F(McpRequests, RefusalsComeInTheirOrderWithTheirBodies) {
    const std::string at = "127.0.0.1:" + std::to_string(port);
    // 65537 bytes, one past 64 KiB, so it exceeds the body limit that the exactly-64-KiB case in
    // the next test still accepts.
    const std::string big(65537, ' ');
    const std::vector<RequestCase> cases = {
        {"no token", "POST", "/mcp", with("Authorization", std::nullopt), kPing, 401, kUnauthorized},
        {"wrong token", "POST", "/mcp", with("Authorization", "Bearer " + std::string(64, '0')), kPing, 401, kUnauthorized},
        {"token cut short", "POST", "/mcp", with("Authorization", "Bearer " + token.substr(1)), kPing, 401, kUnauthorized},
        {"scheme in lower case", "POST", "/mcp", with("Authorization", "bearer " + token), kPing, 401, kUnauthorized},
        {"two blanks", "POST", "/mcp", with("Authorization", "Bearer  " + token), kPing, 401, kUnauthorized},
        {"an Origin", "POST", "/mcp", with("Origin", "http://127.0.0.1:" + std::to_string(port)), kPing, 401,
         kUnauthorized},
        {"a pre-flight", "OPTIONS", "/mcp", with("Origin", "https://example.com"), "", 401, kUnauthorized},
        {"host without port", "POST", "/mcp", with("Host", "localhost"), kPing, 401, kUnauthorized},
        {"host in capitals", "POST", "/mcp", with("Host", "LOCALHOST:" + std::to_string(port)), kPing, 401,
         kUnauthorized},
        {"IPv6 loopback", "POST", "/mcp", with("Host", "[::1]:" + std::to_string(port)), kPing, 401, kUnauthorized},
        {"leading zero", "POST", "/mcp", with("Host", "127.0.0.1:0" + std::to_string(port)), kPing, 401, kUnauthorized},
        {"other port", "POST", "/mcp", with("Host", "127.0.0.1:" + std::to_string(port + 1)), kPing, 401,
         kUnauthorized},
        {"no host", "POST", "/mcp", with("Host", std::nullopt), kPing, 401, kUnauthorized},
        {"oversize without token", "POST", "/mcp", with("Authorization", std::nullopt), big, 401, kUnauthorized},
        {"wrong path", "POST", "/", good_headers(), kPing, 404, R"({"error":"Not found"})"},
        {"path below", "POST", "/mcp/x", good_headers(), kPing, 404, R"({"error":"Not found"})"},
        {"GET", "GET", "/mcp", good_headers(), "", 405, R"({"error":"Use POST; this MCP has no notification stream"})"},
        {"no content type", "POST", "/mcp", with("Content-Type", std::nullopt), kPing, 415,
         R"({"error":"Use application/json"})"},
        {"type in capitals", "POST", "/mcp", with("Content-Type", "APPLICATION/JSON"), kPing, 415,
         R"({"error":"Use application/json"})"},
        {"text/json", "POST", "/mcp", with("Content-Type", "text/json"), kPing, 415, R"({"error":"Use application/json"})"},
        {"oversize", "POST", "/mcp", good_headers(), big, 413, R"({"error":"Request body too large"})"},
        {"localhost", "POST", "/mcp", with("Host", "localhost:" + std::to_string(port)), kPing, 200, kPong},
        {"character set", "POST", "/mcp", with("Content-Type", " application/json ; charset=utf-8"), kPing, 200, kPong},
        {"query ignored", "POST", "/mcp?session=1", good_headers(), kPing, 200, kPong},
    };
    // SCOPED_TRACE labels each failure with the case name, since all cases share the same
    // assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = send_raw(port, c.method, c.target, c.headers, c.body);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.answer);
        // Every answer, refusals included, must carry a JSON content type and no-store caching;
        // header names are matched in lower case after a CRLF, so they must be written exactly
        // that way.
        EXPECT_NE(got.head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << got.head;
        EXPECT_NE(got.head.find("\r\ncache-control: no-store"), std::string::npos) << got.head;
    }
    // No case may forward anything to the front end, not even the three accepted pings, which the
    // host answers itself.
    EXPECT_TRUE(requests().empty());
}

TEST_F(McpRequests, MessagesAreValidatedAsJsonRpc) {
    // Pads kPing with spaces to exactly 65536 bytes; trailing whitespace is still valid JSON,
    // unlike the trailing-text case.
    const std::string exact = kPing + std::string(65536 - kPing.size(), ' ');
    // Parse errors (-32700) and invalid requests (-32600) come with status 400, while
    // method-not-found and unknown-tool errors (-32601, -32602) come with 200. The id is echoed
    // whenever one could be read, even with a bad version, and is null otherwise. An object id is
    // written back with sorted keys, and a tool name is matched case-sensitively.
    const std::vector<RequestCase> cases = {
        {"exactly 64 KiB", "", "", {}, exact, 200, kPong},
        {"empty body", "", "", {}, "", 400, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"not JSON", "", "", {}, "{", 400, R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"trailing text", "", "", {}, kPing + "x", 400,
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"null id", "", "", {}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 200,
         R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {"old version", "", "", {}, R"({"jsonrpc":"1.0","id":5,"method":"ping"})", 400,
         R"({"error":{"code":-32600,"message":"Invalid request"},"id":5,"jsonrpc":"2.0"})"},
        {"old version without id", "", "", {}, R"({"jsonrpc":"1.0","method":"ping"})", 400,
         R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})"},
        {"method not text", "", "", {}, R"({"jsonrpc":"2.0","id":"a","method":5})", 400,
         R"({"error":{"code":-32600,"message":"Invalid request"},"id":"a","jsonrpc":"2.0"})"},
        {"batch", "", "", {}, "[" + kPing + "," + kPing + "]", 400,
         R"({"error":{"code":-32600,"message":"Invalid request"},"id":null,"jsonrpc":"2.0"})"},
        {"unknown method", "", "", {}, R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 200,
         R"({"error":{"code":-32601,"message":"Method not found"},"id":1,"jsonrpc":"2.0"})"},
        {"id kept as sent", "", "", {}, R"({"jsonrpc":"2.0","id":{"b":[1,2.5],"a":"x"},"method":"ping"})", 200,
         R"({"id":{"a":"x","b":[1,2.5]},"jsonrpc":"2.0","result":{}})"},
        {"call without params", "", "", {}, R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})", 200,
         R"({"error":{"code":-32602,"message":"Unknown tool"},"id":2,"jsonrpc":"2.0"})"},
        {"name in capitals", "", "", {}, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"GET_LOCAL_NOTE"}})",
         200, R"({"error":{"code":-32602,"message":"Unknown tool"},"id":2,"jsonrpc":"2.0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the body column is used here; post() sends it to the endpoint through the fixture.
        auto got = post(c.body);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.answer);
    }
}

TEST_F(McpRequests, NotificationsAreAcceptedEmptyWhateverTheirMethod) {
    // A message without an id is a notification: it gets 202 with an empty body and no content
    // type, even for tools/call or an unknown method.
    for (std::string method : {"ping", "notifications/initialized", "tools/call", "anything"}) {
        // Built by concatenation, so each method text must contain no quote characters.
        auto got = post(R"({"jsonrpc":"2.0","method":")" + method + "\"}");
        EXPECT_EQ(got.status, 202) << method;
        EXPECT_EQ(got.body, "");
        EXPECT_EQ(got.head.find("content-type"), std::string::npos) << got.head;
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(McpRequests, InitializeAnswersTheSameWhateverItIsAsked) {
    // Server info and instructions are fixed text, split across three raw literals that the
    // compiler joins into one string.
    const std::string expected =
        R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Read local and signed-in cloud )"
        R"(Quarn data. Tools are read-only. The desktop app must remain running. Local notes excluded from AI context are )"
        R"(not shared.","protocolVersion":"2025-06-18","serverInfo":{"name":"quarn-desktop","version":"1.1.13"}}})";
    // Three params variants, absent, a different requested protocol version and a non-object, must
    // all give the byte-identical reply.
    for (std::string params : {"", R"(,"params":{"protocolVersion":"2099-01-01","capabilities":{}})", R"(,"params":7)"}) {
        auto got = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + params + "}");
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.body, expected);
    }
}

TEST_F(McpRequests, TheToolsAreListedWithTheirSchemas) {
    auto got = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
    ASSERT_EQ(got.status, 200);
    // The result is parsed so that each tool can be checked for a strict object schema and
    // read-only annotations.
    Json tools = Json::parse(got.body)["result"]["tools"];
    std::vector<std::string> names;
    for (const auto& tool : tools) {
        names.push_back(tool["name"]);
        EXPECT_FALSE(tool.contains("title"));
        EXPECT_EQ(tool["inputSchema"]["type"], "object");
        EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false);
        EXPECT_TRUE(tool["inputSchema"]["required"].is_array());
        EXPECT_EQ(tool["annotations"]["readOnlyHint"], true);
        EXPECT_EQ(tool["annotations"]["destructiveHint"], false);
        EXPECT_EQ(tool["annotations"]["idempotentHint"], true);
        // openWorldHint is true exactly when the name contains cloud, e.g. true for
        // list_cloud_todos and false for list_local_notes.
        EXPECT_EQ(tool["annotations"]["openWorldHint"], Json(std::string(tool["name"]).find("cloud") != std::string::npos));
    }
    // The list is compared by position, so tools[1] and tools[9] below are get_local_meeting and
    // get_cloud_user.
    EXPECT_EQ(names, (std::vector<std::string>{"list_local_meetings", "get_local_meeting", "list_local_notes",
                                               "get_local_note", "list_local_todos", "list_cloud_meetings",
                                               "get_cloud_meeting", "list_cloud_todos", "list_cloud_folders",
                                               "get_cloud_user"}));
    // get_local_meeting requires an id of 1 to 200 characters and takes an optional content
    // selector that defaults to info.
    EXPECT_EQ(tools[1]["inputSchema"],
              Json::parse(R"({"type":"object","properties":{"id":{"type":"string","minLength":1,"maxLength":200},
                  "content":{"type":"string","enum":["info","transcript","notes"],"default":"info"}},
                  "required":["id"],"additionalProperties":false})"));
    EXPECT_EQ(tools[9]["description"], "Read the signed-in account profile without credentials.");
    // Written compactly with sorted member names, not in the stored layout.
    EXPECT_TRUE(got.body.starts_with(R"({"id":3,"jsonrpc":"2.0","result":{"tools":[{"annotations":{"destructiveHint")"));
}

}  // namespace
}  // namespace quarn::desktop_mcp::testing
