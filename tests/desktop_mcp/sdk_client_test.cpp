// A real agent client: the official MCP SDK from npm connects over streamable HTTP, lists the
// tools and calls them, while a test front end answers through desktop_mcp_complete.

#include <gtest/gtest.h>

#include "desktop_mcp/mcp_app.h"
#include "support/mcp_sdk_client.h"
#include "support/peer.h"

namespace quarn::desktop_mcp::testing {
namespace {

using namespace std::chrono_literals;

// Runs the official MCP SDK client under node against the endpoint, with the fixture's answer
// callback standing in for the front end. SetUp checks for node and installs the client's npm
// packages before the base SetUp starts the endpoint. run_client passes a mode, the endpoint URL
// and a token to the script, then parses the JSON summary it prints. The tests compare that
// summary with the expected tools, server info and call results, and the recorded requests show
// which calls were forwarded.
class McpSdkClient : public McpEndpoint {
protected:
    void SetUp() override {
        if (!quarn::testing::program_on_path("node")) QUARN_PEER_MISSING("node is not installed");
        ASSERT_TRUE(quarn::testing::install_mcp_client()) << "npm ci of " << quarn::testing::mcp_client_dir() << " failed";
        McpEndpoint::SetUp();
    }
    Json run_client(const std::string& mode, const std::string& use_token) {
        auto finished =
            quarn::testing::run_mcp_client({mode, "http://127.0.0.1:" + std::to_string(port) + "/mcp", use_token}, 60s);
        EXPECT_EQ(finished.exit_code, 0) << finished.out;
        // Parsing with exceptions off turns bad output into a discarded value, which is reported
        // with the raw text instead of throwing.
        auto parsed = Json::parse(finished.out, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << finished.out;
        return parsed;
    }
};

TEST_F(McpSdkClient, ListsAndCallsTheToolsThatTheFrontEndAnswers) {
    // Echoes the tool name and its compact arguments as text and marks get_cloud_user as a tool
    // error, so each result shows exactly what was forwarded.
    answer = [](const Json& request) -> std::optional<Json> {
        const std::string text = request["name"].get<std::string>() + " " + request["arguments"].dump();
        Json result{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
        if (request["name"] == "get_cloud_user") result["isError"] = true;
        return result;
    };
    Json out = run_client("session", token);
    ASSERT_TRUE(out.is_object()) << out;

    // Ten tools in the same order as the raw tools/list test; index 3 is get_local_note and index
    // 9 is get_cloud_user.
    ASSERT_EQ(out["tools"].size(), 10u);
    EXPECT_EQ(out["tools"][0]["name"], "list_local_meetings");
    EXPECT_EQ(out["tools"][3]["inputSchema"]["required"], Json::array({"id"}));
    EXPECT_EQ(out["tools"][9]["annotations"]["openWorldHint"], true);
    EXPECT_EQ(out["server"]["version"], (Json{{"name", "quarn-desktop"}, {"version", "1.1.13"}}));
    EXPECT_TRUE(out["server"]["instructions"].get<std::string>().starts_with("Read local and signed-in cloud Quarn data."));

    const Json& results = out["results"];
    // The script makes four calls; the fourth names an unknown tool, which the host rejects itself
    // without forwarding it.
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0]["result"]["content"][0]["text"], R"(get_local_note {"id":"note-1"})");
    EXPECT_EQ(results[1]["result"]["content"][0]["text"], R"(list_local_todos {"limit":3,"status":"open"})");
    EXPECT_EQ(results[2]["result"]["isError"], true);
    // An unknown tool is a JSON-RPC error the SDK raises.
    EXPECT_EQ(results[3]["error"]["code"], -32602);
    EXPECT_NE(results[3]["error"]["message"].get<std::string>().find("Unknown tool"), std::string::npos);

    // Exactly the three listed calls reached the main window.
    std::vector<std::string> forwarded;
    // The recorded requests hold the forwarded calls in arrival order, so the comparison also
    // checks their order.
    for (const auto& request : requests()) forwarded.push_back(request["name"]);
    EXPECT_EQ(forwarded, (std::vector<std::string>{"get_local_note", "list_local_todos", "get_cloud_user"}));
}

TEST_F(McpSdkClient, AClientWithAWrongTokenIsRefused) {
    // A well-formed 64-character token that differs from the fixture's, so only its value is
    // wrong.
    Json out = run_client("refused", std::string(64, 'f'));
    EXPECT_EQ(out["connected"], false) << out;
    EXPECT_EQ(out["code"], 401) << out;
    EXPECT_NE(out["message"].get<std::string>().find("MCP authentication required"), std::string::npos) << out;
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace quarn::desktop_mcp::testing
