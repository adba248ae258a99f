// The server's lifecycle: the start at launch, reconfiguration (on, off, another port, a new
// token), a port taken by another program, and a server whose accept loop ended.

#include <gtest/gtest.h>

#include <future>

#include "desktop_mcp/mcp_app.h"
#include "logging/logging.h"
#include "net/http_server.h"

namespace quarn::desktop_mcp::testing {
namespace {

using namespace std::chrono_literals;
using quarn::testing::eventually;
using quarn::testing::free_port;
using quarn::testing::RawConnection;
using quarn::testing::SilentListener;

// A JSON-RPC ping used as a probe: status 200 means the server is listening and accepted the host
// and token.
const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

class McpLifecycle : public McpApp {
protected:
    // Sends desktop_mcp_configure as the given window. rotate asks for a new token instead of
    // keeping the stored one.
    ReplyOutcome configure(bool enabled, std::uint16_t port, bool rotate, std::string window = "main") {
        return call("desktop_mcp_configure", {{"enabled", enabled}, {"port", port}, {"rotate", rotate}}, std::move(window));
    }
    // Returns the HTTP status, or 0 when no answer could be parsed, for example when the port is
    // closed.
    int ping(std::uint16_t port, const std::string& token) {
        return send_raw(port, "POST", "/mcp",
                        {{"Host", "127.0.0.1:" + std::to_string(port)},
                         {"Authorization", "Bearer " + token},
                         {"Content-Type", "application/json"}},
                        kPing)
            .status;
    }
};

TEST_F(McpLifecycle, ConfiguringTurnsTheServerOnMovesItAndTurnsItOff) {
    ASSERT_TRUE(launch());
    // The token is read before the first enable; with rotate false the same token is then reported
    // and accepted.
    const std::string token = value_of(call("desktop_mcp_get", Json::object()))["token"];
    const std::uint16_t first = free_port();
    auto on = configure(true, first, false);
    ASSERT_TRUE(on.ok) << on.json;
    EXPECT_EQ(on.json, R"({"enabled":true,"port":)" + std::to_string(first) + R"(,"token":")" + token + "\"}");
    // The file records only that a token exists; the token itself is held in the credential store
    // under kTokenAccount.
    EXPECT_EQ(settings_text(), R"({"enabled":true,"port":)" + std::to_string(first) + R"(,"hasToken":true})");
    EXPECT_EQ(credentials->stored(std::string(kTokenAccount)), token);
    EXPECT_EQ(ping(first, token), 200);
    EXPECT_EQ(call("desktop_mcp_get", Json::object()).json, on.json);

    const std::uint16_t second = free_port();
    ASSERT_TRUE(configure(true, second, false).ok);
    EXPECT_EQ(ping(second, token), 200);
    // Moving to the second port closes the first, so a connection there is refused.
    EXPECT_FALSE(RawConnection(first).connected());

    // Turning the server off still reports the last port and the token, and the server stops.
    auto off = configure(false, second, false);
    EXPECT_EQ(off.json, R"({"enabled":false,"port":)" + std::to_string(second) + R"(,"token":")" + token + "\"}");
    EXPECT_FALSE(RawConnection(second).connected());
    EXPECT_FALSE(server_running(*state()));
}

TEST_F(McpLifecycle, RefusedConfigurationsChangeNothing) {
    ASSERT_TRUE(launch());
    const std::uint16_t port = free_port();
    auto on = configure(true, port, false);
    ASSERT_TRUE(on.ok);
    const std::string file = settings_text();
    // Holds a port open so that enabling the server on it must fail.
    SilentListener taken;
    struct Case {
        std::string name;
        bool enabled;
        std::uint16_t port;
        std::string window;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"port 0", true, 0, "main", "MCP port must be between 1 and 65535"},
        {"port 0 off", false, 0, "main", "MCP port must be between 1 and 65535"},
        {"port taken", true, taken.port(), "main", "MCP port is already in use"},
        {"another window", false, port, "about", "MCP settings belong to the main window"},
    };
    // Each refused call, even with rotate true, leaves the file, the reported settings and the
    // running server with its old token unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(configure(c.enabled, c.port, true, c.window).json, error_json(c.error));
        EXPECT_EQ(settings_text(), file);
        EXPECT_EQ(call("desktop_mcp_get", Json::object()).json, on.json);
        EXPECT_EQ(ping(port, value_of(on)["token"]), 200);
    }
    // 65536 does not fit std::uint16_t, so it is sent through call() directly; only the refusal is
    // checked, not its text.
    auto port_out_of_range = call("desktop_mcp_configure", {{"enabled", true}, {"port", 65536}, {"rotate", false}});
    EXPECT_FALSE(port_out_of_range.ok);
    EXPECT_EQ(settings_text(), file);
}

TEST_F(McpLifecycle, AnUnreadableFileBlocksEveryConfigurationAndIsNeverOverwritten) {
    // Port 0 makes this file invalid. Launch still succeeds, but every configuration is then
    // refused and the file stays byte for byte.
    write_settings_file(R"({"enabled":true,"port":0,"token":"x"})");
    ASSERT_TRUE(launch());
    EXPECT_EQ(configure(true, free_port(), false).json, error_json("Invalid MCP settings"));
    EXPECT_EQ(settings_text(), R"({"enabled":true,"port":0,"token":"x"})");
}

// A new keyring, or a data folder moved to another account, lost the token the file points to.
TEST_F(McpLifecycle, ALostTokenIsToldAndANewOneMendsTheSettings) {
    const std::uint16_t port = free_port();
    write_settings_file(R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"hasToken":true})");
    logging::LineCapture lines;
    ASSERT_TRUE(launch());
    const std::string missing = error_json(kTokenMissing);
    // The token lookup fails, so even desktop_mcp_get answers with the missing-token error.
    EXPECT_EQ(call("desktop_mcp_get", Json::object()).json, missing);
    EXPECT_EQ(configure(true, port, false).json, missing) << "keeping the lost token cannot work";
    EXPECT_FALSE(RawConnection(port).connected());

    // With rotate true a new token of kTokenLength is made and stored, which repairs the settings.
    auto mended = configure(true, port, true);
    ASSERT_TRUE(mended.ok) << mended.json;
    const std::string token = value_of(mended)["token"];
    EXPECT_EQ(token.size(), kTokenLength);
    EXPECT_EQ(credentials->stored(std::string(kTokenAccount)), token);
    EXPECT_EQ(settings_text(), R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"hasToken":true})");
    EXPECT_EQ(call("desktop_mcp_get", Json::object()).json, mended.json);
    EXPECT_EQ(ping(port, token), 200);
    auto warned = [&] {
        for (const auto& line : lines.lines())
            if (line.find("[WARN][quarn_app::desktop_mcp] Local MCP settings cannot be used: " +
                          std::string(kTokenMissing)) != std::string::npos)
                return true;
        return false;
    };
    // The warning comes from the start at launch and may be logged later, so the lines are polled.
    EXPECT_TRUE(eventually(warned, 10s));
}

TEST_F(McpLifecycle, AnEnabledFileStartsTheServerAtLaunch) {
    const std::uint16_t port = free_port();
    // The token is planted under the account before launch, so the file's hasToken resolves to 64
    // 'd' characters.
    credentials->plant(std::string(kTokenAccount), std::string(64, 'd'));
    write_settings_file(R"({"enabled":true,"port":)" + std::to_string(port) + R"(,"hasToken":true})");
    ASSERT_TRUE(launch());
    // The server starts after launch returns, so its state is polled.
    ASSERT_TRUE(eventually([&] { return server_running(*state()); }, 10s));
    EXPECT_EQ(ping(port, std::string(64, 'd')), 200);
}

TEST_F(McpLifecycle, AStartOnATakenPortClearsEnabledInMemoryOnlyAndWarns) {
    logging::LineCapture lines;
    SilentListener taken;
    const std::string file = R"({"enabled":true,"port":)" + std::to_string(taken.port()) + R"(,"token":")" +
                             std::string(64, 'e') + "\"}";
    write_settings_file(file);
    ASSERT_TRUE(launch());
    auto warned = [&] {
        for (const auto& line : lines.lines())
            if (line.find("[WARN][quarn_app::desktop_mcp] Local MCP could not start; check its port in settings") !=
                std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(eventually(warned, 10s));
    Json settings = value_of(call("desktop_mcp_get", Json::object()));
    // The failed start clears enabled in the reported settings, but the port stays and the file is
    // not rewritten.
    EXPECT_EQ(settings["enabled"], false);
    EXPECT_EQ(settings["port"], taken.port());
    EXPECT_EQ(settings_text(), file);
}

TEST_F(McpLifecycle, AServerWhoseAcceptLoopEndedIsBoundAfreshOnTheSamePort) {
    ASSERT_TRUE(launch());
    const std::uint16_t port = free_port();
    auto on = configure(true, port, false);
    ASSERT_TRUE(on.ok);
    {
        // Stops the server directly under state_lock, which leaves a server object whose accept
        // loop has ended.
        auto mcp = state();
        std::lock_guard lock(mcp->state_lock);
        mcp->inner.server->stop();
    }
    EXPECT_FALSE(server_running(*state()));
    // The same port and enabled setting make the server bind again, still with the token from the
    // first configuration.
    ASSERT_TRUE(configure(true, port, false).ok);
    EXPECT_TRUE(server_running(*state()));
    EXPECT_EQ(ping(port, value_of(on)["token"]), 200);
}

TEST_F(McpLifecycle, ConfigurationsAtOnceAreAppliedOneAfterTheOther) {
    ASSERT_TRUE(launch());
    const std::uint16_t a = free_port(), b = free_port();
    // Two configurations run at once, each must succeed with its own port, and the second one
    // rotates the token.
    auto first = std::async(std::launch::async, [&] { return configure(true, a, false); });
    auto second = std::async(std::launch::async, [&] { return configure(true, b, true); });
    auto one = first.get(), two = second.get();
    ASSERT_TRUE(one.ok && two.ok) << one.json << two.json;
    EXPECT_EQ(value_of(one)["port"], a);
    EXPECT_EQ(value_of(two)["port"], b);
    Json now = value_of(call("desktop_mcp_get", Json::object()));
    // Which call is applied last is not fixed, but the final settings, the file and the live
    // server must all match that one call.
    EXPECT_TRUE(now == value_of(one) || now == value_of(two));
    EXPECT_EQ(settings_text(), R"({"enabled":true,"port":)" + std::to_string(std::uint16_t(now["port"])) +
                                   R"(,"hasToken":true})");
    EXPECT_EQ(ping(now["port"], now["token"]), 200);
}

}  // namespace
}  // namespace quarn::desktop_mcp::testing
